-- Wireshark dissector for the USB palm-imaging camera module (USB vendor id
-- 833c) that usb_grab4 drives.  It decodes the module's bulk traffic in USB
-- captures (usbmon on Linux, USBPcap on Windows):
--
--   0x03 OUT  command words: 4 bytes nn B6 B6 6B (the word 0x6BB6B6nn,
--             little-endian, nn the command's code), or 8 with a second word
--   0x82 IN   the module's reply to the latest command
--   0x81 IN   the frame stream: frames of a 56-byte header, which begins
--             with the sync bytes 1B B1 B1 1B, and data_len data bytes
--
-- The frame stream is shown as usb_grab4 reads it.  A capture ("grab") is the
-- run of reads on 0x81 that follows a scripted pause; each starts with an
-- empty buffer, appends what each read delivers, looks for the sync bytes at
-- every fourth position from the buffer's start (dropping what lies before
-- them), and ends with the first whole frame at the front of the buffer, a
-- failed read, 50000 buffered bytes without a whole frame, or the tool giving
-- up (which the wire shows only as the reads stopping).  The transfer that
-- completes a frame carries it as a "Reassembled frame" (File > Export Packet
-- Bytes on it gives the very file the tool writes) and grab4.frame.grabbed.
--
-- Display filter fields are under "grab4": grab4.command, grab4.reply,
-- grab4.frame (a frame header), grab4.frame.grabbed, grab4.continued, ...
--
-- Which device is the module.  The dissector never claims another device's
-- traffic.  A device whose device descriptor the capture holds (the module
-- was plugged in while capturing) is the module exactly when its vendor id is
-- 833c.  A device without a descriptor in the capture becomes the module with
-- its first transfer that is exactly a command of the module: 4 or 8 bytes on
-- its bulk OUT endpoint 0x03 whose bytes 1..3 are B6 B6 6B and whose code is
-- one of the module's six; from then on its replies and frames are decoded
-- too.  The preference "Recognise the module by its commands" turns that
-- second way off.  Decode As (USB device, "GRAB4") names the module where
-- neither way works, as in a capture started after the start-up commands:
--   tshark -d usb.device==0x00010004,grab4 ...  (bus 1, address 4)
--
-- Use: tshark -X lua_script:usb_grab4.lua -r run.pcapng -Y grab4
-- or put it into one of Wireshark's Lua plugins folders (Help > About
-- Wireshark > Folders).

-- Found both as a plugin and through -X lua_script: the first copy loaded
-- registers the protocol; a second registration would fail, so the later
-- copy stands back.
if rawget(_G, "usb_grab4_dissector_loaded") then
    return
end
_G.usb_grab4_dissector_loaded = true

-- The project's version: filled in by CMake in the copy it configures; the
-- source file reads it from the project's CMakeLists.txt beside it.
local function project_version()
    local configured = "@PROJECT_VERSION@"
    if not configured:find("@", 1, true) then
        return configured
    end
    local source = debug.getinfo(1, "S").source
    local dir = source:match("^@(.*)[/\\][^/\\]*$")
    local file = dir and io.open(dir .. "/../CMakeLists.txt", "r")
    if file then
        local text = file:read("*a")
        file:close()
        local version = text:match("project%s*%(%s*usb_grab4%s+VERSION%s+([%d%.]+)")
        if version then
            return version
        end
    end
    return "unknown"
end

set_plugin_info({
    version = project_version(),
    description = "Dissector for the usb_grab4 camera module's USB traffic",
    repository = "usb_grab4",
})

local grab4 = Proto("grab4", "usb_grab4 camera module")
-- Adds what the frame-endpoint reads without data (failures, the requests)
-- mean for a grab, after the USB dissector has done with the packet.
local grab4_reads = Proto("grab4_reads", "usb_grab4 camera module, frame reads")

-- The module's side of the protocol.
local MODULE_VID = 0x833C
local COMMAND_ENDPOINT = 0x03  -- bulk OUT
local REPLY_ENDPOINT = 0x82    -- bulk IN
local FRAME_ENDPOINT = 0x81    -- bulk IN
local COMMAND_CODES = { [0x6B] = true, [0x6C] = true, [0x6F] = true,
                        [0x72] = true, [0x73] = true, [0x74] = true }
local TWO_WORD_CODE = 0x72  -- sent with a second word: 8 bytes
local COMMAND_WORD_TAIL = { 0xB6, 0xB6, 0x6B }  -- bytes 1..3 of every command word
local FRAME_SYNC = "\x1B\xB1\xB1\x1B"

-- The frame header, and how usb_grab4 reads the frame stream.
local HEADER_SIZE = 56
local HEADER_PEEK_SIZE = 28   -- bytes in the buffer before the header is looked at
local SYNC_STEP = 4           -- the sync bytes are looked for at every fourth position
local MAX_DATA_LEN = 50000    -- the largest data_len the tool accepts
local FILL_LIMIT = 50000      -- it reads on only while the buffer holds fewer bytes
local FRAME_BUFFER_SIZE = 70000  -- each read asks for this minus the buffer's fill
local GIVE_UP_S = 5           -- the tool stops a grab's reads this long after it began
local DATA_LEN_OFFSET, CNT_OFFSET, TYPE_OFFSET, AVG_HINT_OFFSET = 8, 4, 12, 28
-- A pause on the frame endpoint longer than this starts the next grab: half
-- the shortest of the tool's scripted pauses between two grabs (800 ms).
local GRAB_PAUSE_MS = 400

-- Registered in this order, so that the fields and their numbers are the
-- same in every run.
local fields = {
    { "command", ProtoField.uint8("grab4.command", "Command", base.HEX,
                                  nil, nil, "The command's code, the low byte of its word") },
    { "command_word", ProtoField.uint32("grab4.command.word", "Command word", base.HEX) },
    { "command_second", ProtoField.uint32("grab4.command.second", "Second word", base.HEX,
                                          nil, nil, "The parameter of an 8-byte command") },
    { "not_command", ProtoField.bytes("grab4.not_command", "Not a command word of the module") },

    { "reply", ProtoField.bytes("grab4.reply", "Reply") },
    { "reply_length", ProtoField.uint32("grab4.reply.length", "Reply length", base.DEC) },
    { "reply_to", ProtoField.uint8("grab4.reply.to", "Reply to command", base.HEX) },
    { "reply_command_in", ProtoField.framenum("grab4.reply.command_in", "Command in",
                                              base.NONE, frametype.REQUEST) },

    { "frame", ProtoField.none("grab4.frame", "Frame header") },
    { "sync", ProtoField.bytes("grab4.frame.sync", "Sync") },
    { "cnt", ProtoField.uint32("grab4.frame.cnt", "cnt", base.DEC) },
    { "data_len", ProtoField.uint32("grab4.frame.data_len", "data_len", base.DEC) },
    { "type", ProtoField.uint8("grab4.frame.type", "type", base.DEC) },
    { "avg_hint", ProtoField.uint16("grab4.frame.avg_hint", "avg_hint", base.DEC) },
    { "header_rest", ProtoField.bytes("grab4.frame.other", "Other header bytes") },
    { "total", ProtoField.uint64("grab4.frame.total", "Frame size", base.DEC,
                                 nil, nil, "The 56-byte header and data_len data bytes") },
    { "whole", ProtoField.bool("grab4.frame.whole", "Whole frame in this transfer") },
    { "data", ProtoField.bytes("grab4.frame.data", "Frame data") },
    { "after", ProtoField.bytes("grab4.frame.after", "Bytes after the frame") },
    { "grabbed", ProtoField.bool("grab4.frame.grabbed", "Frame grabbed", base.NONE, nil, nil,
                                 "usb_grab4 takes this frame whole with this transfer") },
    { "reassembled", ProtoField.bytes("grab4.frame.reassembled", "Grabbed frame") },

    { "continued", ProtoField.bytes("grab4.continued", "Frame data, continued") },
    { "header_in", ProtoField.framenum("grab4.continued.header_in", "Frame header in",
                                       base.NONE, frametype.NONE) },
    { "offset", ProtoField.uint32("grab4.continued.offset", "Offset in the frame", base.DEC) },

    { "dropped", ProtoField.bytes("grab4.dropped", "Bytes the host drops",
                                  nil, "No frame lies open and no sync bytes are before them") },
    { "grab_first", ProtoField.framenum("grab4.grab.first", "Grab began in",
                                        base.NONE, frametype.NONE) },
    { "grab_fill", ProtoField.uint32("grab4.grab.fill", "Buffered after this read", base.DEC) },
    { "cut", ProtoField.bool("grab4.cut", "Cut by the capture") },
}
-- Each table lists { key, item } pairs in the order Wireshark registers them;
-- the items are also kept under their keys for the code below.
local function in_order(entries)
    local list = {}
    for i, entry in ipairs(entries) do
        list[i] = entry[2]
        entries[entry[1]] = entry[2]
    end
    return list
end
grab4.fields = in_order(fields)

local experts = {
    { "too_long", ProtoExpert.new("grab4.frame.too_long",
        "data_len above 50000: the host never accepts this frame, and it stays at the front",
        expert.group.PROTOCOL, expert.severity.WARN) },
    { "short_header", ProtoExpert.new("grab4.frame.short_header",
        "The frame header goes on in the next transfer",
        expert.group.SEQUENCE, expert.severity.NOTE) },
    { "not_command", ProtoExpert.new("grab4.not_command.expert",
        "The module's command endpoint got something else than a command word",
        expert.group.PROTOCOL, expert.severity.WARN) },
    { "unknown_code", ProtoExpert.new("grab4.command.unknown",
        "A command code that is not one of the module's six",
        expert.group.PROTOCOL, expert.severity.WARN) },
    { "no_second", ProtoExpert.new("grab4.command.no_second",
        "Command 0x72 without its second word",
        expert.group.PROTOCOL, expert.severity.WARN) },
    { "no_sync", ProtoExpert.new("grab4.dropped.no_sync",
        "Frame data with no open frame and no sync bytes: the host drops it",
        expert.group.SEQUENCE, expert.severity.WARN) },
    { "before_sync", ProtoExpert.new("grab4.dropped.before_sync",
        "Bytes before the sync bytes: the host drops them",
        expert.group.SEQUENCE, expert.severity.NOTE) },
    { "after", ProtoExpert.new("grab4.frame.after.expert",
        "Bytes past the grabbed frame's end: the host drops them",
        expert.group.SEQUENCE, expert.severity.NOTE) },
    { "cut", ProtoExpert.new("grab4.cut.expert",
        "The capture holds only part of this transfer (its snapshot length)",
        expert.group.MALFORMED, expert.severity.WARN) },
    { "grab_failed", ProtoExpert.new("grab4.grab.failed",
        "The read failed: the grab ends without a frame",
        expert.group.SEQUENCE, expert.severity.WARN) },
    { "grab_bound", ProtoExpert.new("grab4.grab.bound",
        "50000 bytes buffered without a whole frame: the grab ends without a frame",
        expert.group.SEQUENCE, expert.severity.WARN) },
    { "grab_stopped", ProtoExpert.new("grab4.grab.stopped",
        "The grab's reads stopped without a frame",
        expert.group.SEQUENCE, expert.severity.WARN) },
    { "grab_unknown", ProtoExpert.new("grab4.grab.unknown",
        "Part of the grab's data is not in the capture: its frame cannot be followed",
        expert.group.SEQUENCE, expert.severity.NOTE) },
    { "request", ProtoExpert.new("grab4.grab.request",
        "The read asks for another length than 70000 minus the buffer's fill",
        expert.group.PROTOCOL, expert.severity.NOTE) },
}
grab4.experts = in_order(experts)

grab4.prefs.by_commands = Pref.bool("Recognise the module by its commands", true,
    "Decode the traffic of a device whose device descriptor is not in the capture "
    .. "once it has sent a command word of the module")
grab4.prefs.grab_pause_ms = Pref.uint("Pause that begins a grab (ms)", GRAB_PAUSE_MS,
    "A read on the frame endpoint that comes longer than this after the one before "
    .. "begins a new grab")

-- What the USB dissector has already found out about the transfer.
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")
local usb_endpoint = Field.new("usb.endpoint_address")
local usb_src = Field.new("usb.src")
local usb_dst = Field.new("usb.dst")
local usb_vendor = Field.new("usb.idVendor")
local usb_transfer_type = Field.new("usb.transfer_type")
local usb_urb_status = Field.new("usb.urb_status")    -- usbmon
local usb_usbd_status = Field.new("usb.usbd_status")  -- USBPcap
local usb_urb_len = Field.new("usb.urb_len")          -- usbmon: asked for, or delivered
local usb_data_len = Field.new("usb.data_len")
local grab4_in_packet = Field.new("grab4")
local BULK = 3

-- State learnt on the first, in-order pass over the capture, looked up by
-- frame number so that any later dissection, in any order, gives the same.
local devices         -- "bus.address" -> {{frame, module}, ...} in frame order
local last_command    -- "bus.address" -> {frame, code} of a command not yet answered
local replies         -- frame number -> {frame, code} of the command a reply answers
local streams         -- "bus.address" -> the frame stream's state, below
local reads           -- frame number -> what that packet meant for its grab
local done            -- frame number -> true once the packet went through the grab

local function forget()
    devices, last_command, replies, streams, reads, done = {}, {}, {}, {}, {}, {}
end
forget()
grab4.init = forget  -- before a capture file is read

-- Is the device `key` the module at frame `number`: true, false, or nil
-- when the capture has said nothing about it yet.
local function is_module(key, number)
    local verdict
    for _, known in ipairs(devices[key] or {}) do
        if known.frame > number then
            break
        end
        verdict = known.module
    end
    return verdict
end

local function learn(key, number, module)
    local history = devices[key] or {}
    devices[key] = history
    local last = history[#history]
    if last and last.frame >= number then
        return  -- learnt on the first pass already
    end
    history[#history + 1] = { frame = number, module = module }
end

-- Device descriptors, wherever the capture holds one: the device at that
-- address is the module from there on exactly when its vendor is.
local descriptors = Listener.new("frame", "usb.idVendor && usb.bus_id && usb.device_address")
function descriptors.packet(pinfo)
    local vendor, bus, device = usb_vendor(), usb_bus(), usb_device()
    if vendor and bus and device then
        learn(bus.value .. "." .. device.value, pinfo.number, vendor.value == MODULE_VID)
    end
end

local function starts_with(tvb, offset, bytes)
    if tvb:len() < offset + #bytes then
        return false
    end
    for i, byte in ipairs(bytes) do
        if tvb(offset + i - 1, 1):uint() ~= byte then
            return false
        end
    end
    return true
end

-- A command word's shape: 4 or 8 bytes, bytes 1..3 B6 B6 6B.
local function command_shaped(tvb)
    local length = tvb:len()
    return (length == 4 or length == 8) and starts_with(tvb, 1, COMMAND_WORD_TAIL)
end

-- Exactly a command word of the module, with or without its second word.
local function is_command(tvb)
    return command_shaped(tvb) and COMMAND_CODES[tvb(0, 1):uint()] == true
end

local function plural(n, word)
    return string.format("%d %s%s", n, word, n == 1 and "" or "s")
end

local function dissect_command(tvb, pinfo, tree, key)
    if not command_shaped(tvb) then
        local item = tree:add(fields.not_command, tvb())
        item:add_proto_expert_info(experts.not_command)
        pinfo.cols.info = string.format("Not a command word (%d bytes)", tvb:len())
        return
    end
    local code = tvb(0, 1):uint()
    local item = tree:add(fields.command, tvb(0, 1))
    if not COMMAND_CODES[code] then
        item:add_proto_expert_info(experts.unknown_code,
            string.format("Command code 0x%02x is not one of the module's six", code))
    end
    tree:add_le(fields.command_word, tvb(0, 4))
    local info = string.format("Command 0x%02x", code)
    if tvb:len() == 8 then
        tree:add_le(fields.command_second, tvb(4, 4))
        info = info .. string.format(", second word 0x%08x", tvb(4, 4):le_uint())
    elseif code == TWO_WORD_CODE then
        item:add_proto_expert_info(experts.no_second)
    end
    pinfo.cols.info = info
    if not pinfo.visited then
        last_command[key] = { frame = pinfo.number, code = code }
    end
end

local function dissect_reply(tvb, pinfo, tree, key)
    if not pinfo.visited then
        replies[pinfo.number] = last_command[key]
        last_command[key] = nil
    end
    local length = tvb:len()
    tree:add(fields.reply, tvb())
    tree:add(fields.reply_length, length):set_generated()
    local command = replies[pinfo.number]
    if command then
        tree:add(fields.reply_to, command.code):set_generated()
        tree:add(fields.reply_command_in, command.frame):set_generated()
        pinfo.cols.info = string.format("Reply to command 0x%02x, %s", command.code,
                                        plural(length, "byte"))
    else
        pinfo.cols.info = string.format("Reply, %s", plural(length, "byte"))
    end
end

-- --- the frame stream, as the tool reads it ---

local function le32(bytes, offset)
    local b0, b1, b2, b3 = bytes:byte(offset + 1, offset + 4)
    return b0 + b1 * 0x100 + b2 * 0x10000 + b3 * 0x1000000
end

-- The first position, at steps of 4 from 0, that holds the sync bytes.
local function find_sync(buffer)
    for position = 0, #buffer - #FRAME_SYNC, SYNC_STEP do
        if buffer:sub(position + 1, position + #FRAME_SYNC) == FRAME_SYNC then
            return position
        end
    end
    return nil
end

local function stream_of(key)
    local stream = streams[key]
    if not stream then
        stream = { grab = nil, last_completion = nil, submitted = nil }
        streams[key] = stream
    end
    return stream
end

local function note(record, which, text)
    record.notes[#record.notes + 1] = { which, text }
end

local function record_of(number)
    local record = reads[number]
    if not record then
        record = { notes = {} }
        reads[number] = record
    end
    return record
end

-- The grab in `stream` is over; says so on `record` when it ended without a
-- frame because its reads stopped.
local function close_grab(stream, record, why)
    local grab = stream.grab
    if grab and not grab.over and not grab.lost and why == "stopped" then
        note(record, "grab_stopped", string.format(
            "The grab that began in packet %d ended without a frame: its reads stopped "
            .. "(usb_grab4 gives up %d s after a grab begins)", grab.first, GIVE_UP_S))
    end
    stream.grab = nil
end

local function end_grab(grab, record, which, text)
    grab.over = true
    note(record, which, text)
end

-- One completed read on the frame endpoint: `status_ok`, and the bytes
-- delivered (nil for none), `whole` false when the capture holds only part.
local function frame_read(stream, number, time, status_ok, bytes, whole)
    local record = record_of(number)
    local began = stream.submitted or time
    stream.submitted = nil
    local pause = stream.last_completion and (began - stream.last_completion) * 1000
    stream.last_completion = time
    local grab = stream.grab
    if grab and (grab.over or pause == nil or pause > grab4.prefs.grab_pause_ms) then
        close_grab(stream, record, "stopped")
        grab = nil
    end
    if not grab then
        grab = { first = number, buffer = "", header_in = nil, over = false }
        stream.grab = grab
    end
    record.grab = grab.first
    record.fill_before = #grab.buffer

    if grab.lost then
        record.lost = true
        note(record, "grab_unknown", string.format(
            "Part of this grab's data (packet %d) is not in the capture: its frame cannot be "
            .. "followed", grab.cut_in))
        return
    end
    if not status_ok then
        record.failed = true
        end_grab(grab, record, "grab_failed", "The read failed: the grab ends without a frame")
        return
    end
    if not bytes or #bytes == 0 then
        record.fill = #grab.buffer
        return  -- a read with no bytes changes nothing
    end
    if not whole then
        grab.lost = true
        grab.cut_in = number
        record.lost = true
        record.cut = true
        return
    end

    local fill_before = #grab.buffer
    local buffer = grab.buffer .. bytes
    local sync = find_sync(buffer)
    if not sync then
        -- A non-empty buffer always begins with the sync bytes, so these
        -- bytes came with nothing open.
        record.dropped = #bytes
        note(record, "no_sync", nil)
        grab.buffer = ""
        record.fill = 0
        return
    end
    if sync > 0 or fill_before == 0 then
        -- A new frame start, in this transfer (the buffer was empty).
        record.frame_at = sync
        record.base = sync
        if sync > 0 then
            record.before = sync
            note(record, "before_sync", string.format(
                "%s before the sync bytes: the host drops them", plural(sync, "byte")))
        end
        buffer = buffer:sub(sync + 1)
        grab.header_in = number
    else
        record.header_in = grab.header_in
        record.base = -fill_before
        record.offset = fill_before
    end
    grab.buffer = buffer
    record.fill = #buffer

    if #buffer >= HEADER_PEEK_SIZE then
        local data_len = le32(buffer, DATA_LEN_OFFSET)
        if data_len > MAX_DATA_LEN then
            record.held = true
        elseif #buffer >= HEADER_SIZE + data_len then
            local total = HEADER_SIZE + data_len
            record.grabbed = buffer:sub(1, total)
            record.header_in = grab.header_in
            if #buffer > total then
                record.after = #buffer - total
                note(record, "after", string.format(
                    "%s past the grabbed frame's end: the host drops them",
                    plural(#buffer - total, "byte")))
            end
            grab.over = true
            grab.buffer = ""
            return
        end
    end
    if #buffer >= FILL_LIMIT then
        end_grab(grab, record, "grab_bound", string.format(
            "%d bytes buffered from the sync bytes in packet %d without a whole frame: "
            .. "the grab ends without a frame", #buffer, grab.header_in))
    end
end

-- Where the packet is on the wire: the module's device key, the endpoint,
-- and whether it goes from the host or to it.
local function where(pinfo)
    local bus, device, endpoint = usb_bus(), usb_device(), usb_endpoint()
    if not (bus and device and endpoint) then
        return nil
    end
    local src, dst = usb_src(), usb_dst()
    return bus.value .. "." .. device.value, endpoint.value,
           src ~= nil and src.value == "host", dst ~= nil and dst.value == "host"
end

local function status_ok()
    local urb, usbd = usb_urb_status(), usb_usbd_status()
    if urb then
        return urb.value == 0
    end
    if usbd then
        return usbd.value == 0
    end
    return true
end

-- Takes one packet of the module through the frame stream's state, on the
-- first pass and once: `tvb` is the transfer's data, nil for none.
local function follow(pinfo, key, endpoint, from_host, to_host, tvb)
    if pinfo.visited or done[pinfo.number] then
        return
    end
    done[pinfo.number] = true
    local stream = stream_of(key)
    local time = pinfo.abs_ts
    local transfer_type = usb_transfer_type()
    if endpoint == FRAME_ENDPOINT and transfer_type and transfer_type.value == BULK then
        if from_host then
            stream.submitted = time
            local asked = usb_urb_len()
            local grab = stream.grab
            local pause = stream.last_completion and (time - stream.last_completion) * 1000
            local fill = 0
            if grab and not grab.over and not grab.lost and pause ~= nil
                and pause <= grab4.prefs.grab_pause_ms then
                fill = #grab.buffer
            end
            if asked and asked.value ~= 0 and asked.value ~= FRAME_BUFFER_SIZE - fill then
                note(record_of(pinfo.number), "request", string.format(
                    "The read asks for %d bytes; with %d buffered usb_grab4 asks for %d",
                    asked.value, fill, FRAME_BUFFER_SIZE - fill))
            end
        elseif to_host then
            local bytes, whole
            if tvb then
                local actual = tvb:reported_len()
                local urb_len = usb_urb_len()
                if urb_len and urb_len.value > actual then
                    actual = urb_len.value
                end
                whole = tvb:len() >= actual
                bytes = tvb:raw(0, tvb:len())
            end
            frame_read(stream, pinfo.number, time, status_ok(), bytes, whole ~= false)
        end
    elseif from_host and stream.grab then
        -- The run went on to another step: a grab still open ended there.
        close_grab(stream, record_of(pinfo.number), "stopped")
    end
end

-- The frame header's fields, from `offset` in `tvb`, as far as it holds them.
local function header_tree(tree, tvb, offset, label)
    local length = math.min(tvb:len() - offset, HEADER_SIZE)
    local header = tree:add(fields.frame, tvb(offset, length))
    if label then
        header:set_text(label)
    end
    header:add(fields.sync, tvb(offset, math.min(length, 4)))
    if length >= CNT_OFFSET + 4 then
        header:add_le(fields.cnt, tvb(offset + CNT_OFFSET, 4))
    end
    local data_len
    if length >= DATA_LEN_OFFSET + 4 then
        data_len = tvb(offset + DATA_LEN_OFFSET, 4):le_uint()
        local item = header:add_le(fields.data_len, tvb(offset + DATA_LEN_OFFSET, 4))
        if data_len > MAX_DATA_LEN then
            item:add_proto_expert_info(experts.too_long)
        end
        header:add(fields.total, UInt64(HEADER_SIZE) + data_len):set_generated()
    end
    if length > TYPE_OFFSET then
        header:add(fields.type, tvb(offset + TYPE_OFFSET, 1))
    end
    if length >= TYPE_OFFSET + 1 + 15 then
        header:add(fields.header_rest, tvb(offset + TYPE_OFFSET + 1, 15))
    end
    if length >= AVG_HINT_OFFSET + 2 then
        header:add_le(fields.avg_hint, tvb(offset + AVG_HINT_OFFSET, 2))
    end
    if length >= HEADER_SIZE then
        header:add(fields.header_rest, tvb(offset + AVG_HINT_OFFSET + 2, 26))
    else
        header:add_proto_expert_info(experts.short_header, string.format(
            "The frame header goes on in the next transfer (%d of %d bytes here)",
            length, HEADER_SIZE))
    end
    return header, data_len
end

local function header_summary(tvb, offset)
    if tvb:len() - offset < AVG_HINT_OFFSET + 2 then
        return "Frame header"
    end
    return string.format("Frame header: cnt=%d data_len=%d type=%d avg_hint=%d",
                         tvb(offset + CNT_OFFSET, 4):le_uint(),
                         tvb(offset + DATA_LEN_OFFSET, 4):le_uint(),
                         tvb(offset + TYPE_OFFSET, 1):uint(),
                         tvb(offset + AVG_HINT_OFFSET, 2):le_uint())
end

local function add_notes(item, record)
    for _, entry in ipairs(record.notes) do
        if entry[2] then
            item:add_proto_expert_info(experts[entry[1]], entry[2])
        else
            item:add_proto_expert_info(experts[entry[1]])
        end
    end
end

local function dissect_frame_data(tvb, pinfo, tree)
    local record = reads[pinfo.number]
    local length = tvb:len()
    if not record then
        tree:add(fields.continued, tvb())
        pinfo.cols.info = string.format("Frame data: %s", plural(length, "byte"))
        return
    end
    tree:add(fields.grab_first, record.grab):set_generated()
    if record.fill then
        tree:add(fields.grab_fill, record.fill):set_generated()
    end
    local info
    if record.lost then
        if record.cut then
            local item = tree:add(fields.cut, true):set_generated()
            item:add_proto_expert_info(experts.cut)
        end
        tree:add(fields.continued, tvb())
        info = string.format("Frame data, cut by the capture: %s here", plural(length, "byte"))
    elseif record.failed then
        tree:add(fields.dropped, tvb())
        info = string.format("Frame read that failed: its %s are not used", plural(length, "byte"))
    elseif record.dropped then
        tree:add(fields.dropped, tvb())
        info = string.format("Frame data with no frame open and no sync: %s dropped",
                             plural(length, "byte"))
    elseif record.frame_at then
        if record.before then
            tree:add(fields.dropped, tvb(0, record.before))
        end
        -- A frame whole in this transfer is shown once, as the grabbed frame.
        local data_len
        if record.grabbed then
            data_len = #record.grabbed - HEADER_SIZE
        else
            data_len = select(2, header_tree(tree, tvb, record.frame_at))
        end
        info = header_summary(tvb, record.frame_at)
        local here = length - record.frame_at
        if data_len then
            local total = HEADER_SIZE + data_len
            tree:add(fields.whole, here >= total):set_generated()
            if here > HEADER_SIZE and not record.grabbed then
                tree:add(fields.data, tvb(record.frame_at + HEADER_SIZE,
                                          math.min(here, total) - HEADER_SIZE))
            end
            if record.grabbed then
                info = info .. string.format(", whole frame of %d bytes", total)
            elseif data_len <= MAX_DATA_LEN then
                info = info .. string.format(", %d of the frame's %d bytes", here, total)
            end
        end
    elseif record.offset then
        local offset = record.offset
        local frame_bytes = length
        if record.grabbed then
            frame_bytes = #record.grabbed - offset
        end
        tree:add(fields.continued, tvb(0, frame_bytes))
        tree:add(fields.header_in, record.header_in):set_generated()
        tree:add(fields.offset, offset):set_generated()
        info = string.format("Frame data, continued: %s (bytes %d..%d of the frame whose "
                             .. "header is in %d)", plural(length, "byte"), offset,
                             offset + frame_bytes - 1, record.header_in)
    else
        info = string.format("Frame data: %s", plural(length, "byte"))
    end
    if record.held then
        info = info .. ", held behind a header the host rejects"
    end

    if record.grabbed then
        local frame = record.grabbed
        tree:add(fields.grabbed, true):set_generated()
        local whole = ByteArray.new(frame, true):tvb("Reassembled frame")
        local item = tree:add(fields.reassembled, whole())
        header_tree(item, whole, 0, "Frame header (grabbed frame)")
        if #frame > HEADER_SIZE then
            item:add(fields.data, whole(HEADER_SIZE))
        end
        if record.after then
            tree:add(fields.after, tvb(length - record.after))
        end
        if not record.frame_at then
            info = string.format("Frame grabbed: cnt=%d data_len=%d, whole frame of %d bytes "
                                 .. "(header in %d)", le32(frame, CNT_OFFSET),
                                 le32(frame, DATA_LEN_OFFSET), #frame, record.header_in)
        end
    end
    add_notes(tree, record)
    pinfo.cols.info = info
end

-- Dissects one transfer of the module's that carries data.
local function dissect_module(tvb, pinfo, tree, key, endpoint, from_host, to_host)
    local dissect
    if endpoint == COMMAND_ENDPOINT and from_host then
        dissect = dissect_command
    elseif endpoint == REPLY_ENDPOINT and to_host then
        dissect = dissect_reply
    elseif endpoint == FRAME_ENDPOINT and to_host then
        dissect = dissect_frame_data
    else
        return false  -- not one of the module's endpoints
    end
    follow(pinfo, key, endpoint, from_host, to_host, tvb)
    pinfo.cols.protocol = "GRAB4"
    local subtree = tree:add(grab4, tvb())
    dissect(tvb, pinfo, subtree, key)
    if endpoint ~= FRAME_ENDPOINT and reads[pinfo.number] then
        add_notes(subtree, reads[pinfo.number])  -- a grab that this step ended
    end
    if tvb:len() < tvb:reported_len() and not (reads[pinfo.number] or {}).lost then
        subtree:add_proto_expert_info(experts.cut)
    end
    return true
end

-- Called by the USB dissector for the payload of every bulk transfer.
local function heuristic(tvb, pinfo, tree)
    local key, endpoint, from_host, to_host = where(pinfo)
    if not key or tvb:len() == 0 then
        return false
    end
    local module = is_module(key, pinfo.number)
    if module == false then
        return false
    end
    if module == nil then
        -- Not known yet: only a command of the module's exact shape on its
        -- command endpoint makes it the module.
        if not (grab4.prefs.by_commands and endpoint == COMMAND_ENDPOINT and from_host
                and is_command(tvb)) then
            return false
        end
        if not pinfo.visited then
            learn(key, pinfo.number, true)
        end
    end
    return dissect_module(tvb, pinfo, tree, key, endpoint, from_host, to_host)
end

grab4:register_heuristic("usb.bulk", heuristic)

-- Decode As: the user names a device as the module.
function grab4.dissector(tvb, pinfo, tree)
    local key, endpoint, from_host, to_host = where(pinfo)
    if not key then
        return 0
    end
    if not pinfo.visited and is_module(key, pinfo.number) ~= true then
        learn(key, pinfo.number, true)
    end
    if not dissect_module(tvb, pinfo, tree, key, endpoint, from_host, to_host) then
        return 0
    end
    return tvb:len()
end
DissectorTable.get("usb.device"):add_for_decode_as(grab4)

-- The module's packets that reach no dissector of the module's (a read's
-- request, a failed or empty read, the other steps of the run) still count
-- for its grabs; what they end is shown here.
function grab4_reads.dissector(tvb, pinfo, tree)
    if grab4_in_packet() then
        return
    end
    local key, endpoint, from_host, to_host = where(pinfo)
    if not key or is_module(key, pinfo.number) ~= true then
        return
    end
    follow(pinfo, key, endpoint, from_host, to_host, nil)
    local record = reads[pinfo.number]
    if not record or (#record.notes == 0 and not record.grab) then
        return
    end
    local item = tree:add(grab4, tvb(0, 0))
    if record.grab then
        item:add(fields.grab_first, record.grab):set_generated()
    end
    add_notes(item, record)
    if record.notes[1] then
        pinfo.cols.info:append(" [grab4: " .. (record.notes[1][2] or "see the expert info") .. "]")
    end
end
register_postdissector(grab4_reads)
