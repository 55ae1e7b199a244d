// The run player's follower of the grab rule (grab_follower.h) against every
// row of the stream-shapes table, on the table's simulated clock: what each
// read asks for, whether a frame is stored and which, and whether the grab
// ends on a failed read.  The rows that feed the tool hold the table to the
// tool itself (frame_grabber_test.cpp); so this holds the follower to it.
#include "grab_follower.h"
#include "stream_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace emulated_module {
namespace {

const std::vector<ShapeRun> &table()
{
    return stream_shape_runs(STREAM_SHAPES);
}

std::vector<std::string> run_names()
{
    std::vector<std::string> names;
    for (const ShapeRun &run : table())
        names.push_back(run.name);
    return names;
}

TEST(StreamShapesTable, IsReadWhole)
{
    std::vector<ShapeRun> runs;
    std::string error;
    ASSERT_TRUE(read_stream_shapes(STREAM_SHAPES, runs, error)) << error;
    EXPECT_FALSE(runs.empty());
}

class FollowedRun : public ::testing::TestWithParam<std::string> {};

TEST_P(FollowedRun, ComesToWhatTheTableSays)
{
    auto run = std::find_if(table().begin(), table().end(),
                            [](const ShapeRun &r) { return r.name == GetParam(); });
    ASSERT_NE(run, table().end());
    // The module of the table: what it holds, each read answered as the row
    // says, as much as the read asks for.
    Bytes held;
    for (const StreamShape &shape : run->shapes) {
        SCOPED_TRACE(shape.name);
        for (const StreamPiece &piece : shape.stream) {
            Bytes content = piece.content();
            held.insert(held.end(), content.begin(), content.end());
        }
        GrabFollower follower;
        std::vector<uint32_t> held_before;
        for (const ShapeRead &read : shape.reads) {
            std::optional<GrabFollower::Read> asked = follower.next_read();
            ASSERT_TRUE(asked) << "the grab is over before read " << held_before.size() + 1;
            held_before.push_back(FRAME_READ_LENGTH - asked->length);
            int64_t timeout_us = asked->timeout_ms * 1000;
            int64_t delay_us = read.delay_us.value_or(0);
            auto take = [&](size_t n) {
                n = std::min({n, held.size(), size_t{asked->length}});
                Bytes bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
                held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
                return bytes;
            };
            switch (read.kind) {
            case ShapeRead::Kind::bytes:
            case ShapeRead::Kind::rest:
            case ShapeRead::Kind::zero:
                ASSERT_LT(delay_us, timeout_us)
                    << "read " << held_before.size() << " would time out: write it as one";
                follower.read_succeeded(take(read.kind == ShapeRead::Kind::bytes ? read.count
                                             : read.kind == ShapeRead::Kind::rest ? held.size()
                                                                                  : 0),
                                        delay_us);
                break;
            case ShapeRead::Kind::timeout:
                take(read.count);
                follower.read_failed(timeout_us);
                break;
            case ShapeRead::Kind::error:
                take(read.count);
                follower.read_failed(delay_us);
                break;
            }
        }
        EXPECT_FALSE(follower.next_read()) << "the grab reads on past the row's reads";
        if (shape.held_before_reads) {
            EXPECT_EQ(held_before, *shape.held_before_reads);
        }
        if (shape.stores) {
            EXPECT_EQ(follower.state(), GrabFollower::State::stored);
            EXPECT_TRUE(follower.frame() == *shape.stores) << "not the frame the table stores";
        } else {
            EXPECT_NE(follower.state(), GrabFollower::State::stored);
            EXPECT_EQ(follower.state() == GrabFollower::State::read_failed,
                      !shape.read_error.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StreamShapes, FollowedRun, ::testing::ValuesIn(run_names()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace emulated_module
