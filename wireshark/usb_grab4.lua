-- Wireshark dissector for the USB palm-imaging camera module (USB vendor id
-- 833c) that usb_grab4 drives.  It decodes the module's bulk traffic in USB
-- captures (usbmon on Linux, USBPcap on Windows):
--
--   0x03 OUT  command words: 4 bytes nn B6 B6 6B (the word 0x6BB6B6nn,
--             little-endian, nn the command's code), or 8 with a second word
--   0x82 IN   the module's reply to the latest command
--   0x81 IN   the frame stream: a transfer that begins with the sync bytes
--             1B B1 B1 1B begins a frame, a 56-byte header and data_len data
--             bytes; any other transfer carries frame data, continued
--
-- Display filter fields are under "grab4": grab4.command, grab4.reply,
-- grab4.frame (a frame header), grab4.frame.cnt, grab4.continued, ...
--
-- Which device is the module.  The dissector never claims another device's
-- traffic.  A device whose device descriptor the capture holds (the module
-- was plugged in while capturing) is the module exactly when its vendor id is
-- 833c.  A device without a descriptor in the capture becomes the module with
-- its first transfer that is exactly a command of the module: 4 or 8 bytes on
-- its bulk OUT endpoint 0x03 whose bytes 1..3 are B6 B6 6B and whose code is
-- one of the module's (0x6B..0x74); from then on its replies and frames are
-- decoded too.  The preference "Recognise the module by its commands" turns
-- that second way off.
--
-- Use: tshark -X lua_script:usb_grab4.lua -r run.pcapng -Y grab4
-- or copy this file into Wireshark's personal Lua plugins folder (Help >
-- About Wireshark > Folders).

local grab4 = Proto("grab4", "usb_grab4 camera module")

-- The module's side of the protocol.
local MODULE_VID = 0x833C
local COMMAND_ENDPOINT = 0x03  -- bulk OUT
local REPLY_ENDPOINT = 0x82    -- bulk IN
local FRAME_ENDPOINT = 0x81    -- bulk IN
local FIRST_CODE, LAST_CODE = 0x6B, 0x74  -- the module's command codes
local COMMAND_WORD_TAIL = { 0xB6, 0xB6, 0x6B }  -- bytes 1..3 of every command word
local FRAME_SYNC = { 0x1B, 0xB1, 0xB1, 0x1B }
local HEADER_SIZE = 56
local MAX_DATA_LEN = 50000  -- the host never accepts a frame with more data

local fields = {
    command = ProtoField.uint8("grab4.command", "Command", base.HEX,
                               nil, nil, "The command's code, the low byte of its word"),
    command_word = ProtoField.uint32("grab4.command.word", "Command word", base.HEX),
    command_second = ProtoField.uint32("grab4.command.second", "Second word", base.HEX,
                                       nil, nil, "The parameter of an 8-byte command"),
    not_command = ProtoField.bytes("grab4.not_command", "Not a command word of the module"),

    reply = ProtoField.bytes("grab4.reply", "Reply"),
    reply_length = ProtoField.uint32("grab4.reply.length", "Reply length", base.DEC),
    reply_to = ProtoField.uint8("grab4.reply.to", "Reply to command", base.HEX),
    reply_command_in = ProtoField.framenum("grab4.reply.command_in", "Command in",
                                           base.NONE, frametype.REQUEST),

    frame = ProtoField.none("grab4.frame", "Frame header"),
    sync = ProtoField.bytes("grab4.frame.sync", "Sync"),
    cnt = ProtoField.uint32("grab4.frame.cnt", "cnt", base.DEC),
    data_len = ProtoField.uint32("grab4.frame.data_len", "data_len", base.DEC),
    type = ProtoField.uint8("grab4.frame.type", "type", base.DEC),
    avg_hint = ProtoField.uint16("grab4.frame.avg_hint", "avg_hint", base.DEC),
    header_rest = ProtoField.bytes("grab4.frame.other", "Other header bytes"),
    total = ProtoField.uint32("grab4.frame.total", "Frame size", base.DEC,
                              nil, nil, "The 56-byte header and data_len data bytes"),
    whole = ProtoField.bool("grab4.frame.whole", "Whole frame in this transfer"),
    data = ProtoField.bytes("grab4.frame.data", "Frame data"),
    after = ProtoField.bytes("grab4.frame.after", "Bytes after the frame"),

    continued = ProtoField.bytes("grab4.continued", "Frame data, continued"),
    header_in = ProtoField.framenum("grab4.continued.header_in", "Frame header in",
                                    base.NONE, frametype.NONE),
    offset = ProtoField.uint32("grab4.continued.offset", "Offset in the frame", base.DEC),
}
local field_list = {}
for _, field in pairs(fields) do
    field_list[#field_list + 1] = field
end
grab4.fields = field_list

local experts = {
    too_long = ProtoExpert.new("grab4.frame.too_long",
                               "data_len above 50000: the host never accepts this frame",
                               expert.group.PROTOCOL, expert.severity.WARN),
    short_header = ProtoExpert.new("grab4.frame.short_header",
                                   "The frame header goes on in the next transfer",
                                   expert.group.SEQUENCE, expert.severity.NOTE),
    not_command = ProtoExpert.new("grab4.not_command.expert",
                                  "The module's command endpoint got something else than a command word",
                                  expert.group.PROTOCOL, expert.severity.WARN),
}
grab4.experts = { experts.too_long, experts.short_header, experts.not_command }

grab4.prefs.by_commands = Pref.bool("Recognise the module by its commands", true,
    "Decode the traffic of a device whose device descriptor is not in the capture "
    .. "once it has sent a command word of the module")

-- What the USB dissector has already found out about the transfer.
local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")
local usb_endpoint = Field.new("usb.endpoint_address")
local usb_src = Field.new("usb.src")
local usb_dst = Field.new("usb.dst")
local usb_vendor = Field.new("usb.idVendor")

-- State learnt on the first, in-order pass over the capture, looked up by
-- frame number so that any later dissection, in any order, gives the same.
local devices         -- "bus.address" -> {{frame, module}, ...} in frame order
local last_command    -- "bus.address" -> {frame, code} of a command not yet answered
local open_frame      -- "bus.address" -> {header, total, have} of a frame still arriving
local replies         -- frame number -> {frame, code} of the command a reply answers
local continuations   -- frame number -> {header, offset, total}

local function forget()
    devices, last_command, open_frame, replies, continuations = {}, {}, {}, {}, {}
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

-- Exactly a command word of the module, with or without its second word.
local function is_command(tvb)
    local length = tvb:len()
    if length ~= 4 and length ~= 8 then
        return false
    end
    local code = tvb(0, 1):uint()
    return code >= FIRST_CODE and code <= LAST_CODE and starts_with(tvb, 1, COMMAND_WORD_TAIL)
end

local function dissect_command(tvb, pinfo, tree, key)
    if not is_command(tvb) then
        local item = tree:add(fields.not_command, tvb())
        item:add_proto_expert_info(experts.not_command)
        pinfo.cols.info = string.format("Not a command word (%d bytes)", tvb:len())
        return
    end
    local code = tvb(0, 1):uint()
    tree:add(fields.command, tvb(0, 1))
    tree:add_le(fields.command_word, tvb(0, 4))
    local info = string.format("Command 0x%02x", code)
    if tvb:len() == 8 then
        tree:add_le(fields.command_second, tvb(4, 4))
        info = info .. string.format(", second word 0x%08x", tvb(4, 4):le_uint())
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
        pinfo.cols.info = string.format("Reply to command 0x%02x, %d byte%s", command.code, length,
                                         length == 1 and "" or "s")
    else
        pinfo.cols.info = string.format("Reply, %d byte%s", length, length == 1 and "" or "s")
    end
end

local function dissect_frame_header(tvb, pinfo, tree, key)
    local length = tvb:len()
    local header = tree:add(fields.frame, tvb(0, math.min(length, HEADER_SIZE)))
    header:add(fields.sync, tvb(0, 4))
    if length >= 8 then
        header:add_le(fields.cnt, tvb(4, 4))
    end
    local total
    if length >= 12 then
        local data_len = tvb(8, 4):le_uint()
        local item = header:add_le(fields.data_len, tvb(8, 4))
        if data_len > MAX_DATA_LEN then
            item:add_proto_expert_info(experts.too_long)
        end
        total = HEADER_SIZE + data_len
    end
    if length >= 13 then
        header:add(fields.type, tvb(12, 1))
    end
    if length >= 30 then
        header:add_le(fields.avg_hint, tvb(28, 2))
    end
    if length >= HEADER_SIZE then
        header:add(fields.header_rest, tvb(13, 15))
        header:add(fields.header_rest, tvb(30, 26))
    else
        header:add_proto_expert_info(experts.short_header,
            string.format("The frame header goes on in the next transfer (%d of %d bytes here)",
                          length, HEADER_SIZE))
    end

    local info = "Frame header"
    if length >= 30 then
        info = string.format("Frame header: cnt=%d data_len=%d type=%d avg_hint=%d",
                             tvb(4, 4):le_uint(), tvb(8, 4):le_uint(), tvb(12, 1):uint(),
                             tvb(28, 2):le_uint())
    end
    if total then
        header:add(fields.total, total):set_generated()
        local whole = length >= total
        header:add(fields.whole, whole):set_generated()
        if whole then
            info = info .. string.format(", whole frame of %d bytes", total)
        else
            info = info .. string.format(", %d of the frame's %d bytes", length, total)
        end
        if length > HEADER_SIZE then
            tree:add(fields.data, tvb(HEADER_SIZE, math.min(length, total) - HEADER_SIZE))
        end
        if length > total then
            tree:add(fields.after, tvb(total))
        end
    end
    pinfo.cols.info = info

    if not pinfo.visited then
        if total and length < total then
            open_frame[key] = { header = pinfo.number, total = total, have = length }
        else
            open_frame[key] = nil
        end
    end
end

local function dissect_frame_data(tvb, pinfo, tree, key)
    local length = tvb:len()
    if not pinfo.visited then
        local open = open_frame[key]
        if open then
            continuations[pinfo.number] = { header = open.header, offset = open.have,
                                            total = open.total }
            open.have = open.have + length
            if open.have >= open.total then
                open_frame[key] = nil
            end
        end
    end
    tree:add(fields.continued, tvb())
    local info = string.format("Frame data, continued: %d bytes", length)
    local continuation = continuations[pinfo.number]
    if continuation then
        tree:add(fields.header_in, continuation.header):set_generated()
        tree:add(fields.offset, continuation.offset):set_generated()
        local up_to = math.min(continuation.offset + length, continuation.total)
        info = info .. string.format(" (bytes %d..%d of the %d-byte frame whose header is in %d)",
                                     continuation.offset, up_to - 1, continuation.total,
                                     continuation.header)
    end
    pinfo.cols.info = info
end

-- Called by the USB dissector for the payload of every bulk transfer.
local function heuristic(tvb, pinfo, tree)
    local bus, device, endpoint = usb_bus(), usb_device(), usb_endpoint()
    if not (bus and device and endpoint) or tvb:len() == 0 then
        return false
    end
    local key = bus.value .. "." .. device.value
    local endpoint_address = endpoint.value
    local src, dst = usb_src(), usb_dst()
    local from_host = src ~= nil and src.value == "host"
    local to_host = dst ~= nil and dst.value == "host"

    local module = is_module(key, pinfo.number)
    if module == false then
        return false
    end
    if module == nil then
        -- Not known yet: only a command of the module's exact shape on its
        -- command endpoint makes it the module.
        if not (grab4.prefs.by_commands and endpoint_address == COMMAND_ENDPOINT and from_host
                and is_command(tvb)) then
            return false
        end
        if not pinfo.visited then
            learn(key, pinfo.number, true)
        end
    end

    local dissect
    if endpoint_address == COMMAND_ENDPOINT and from_host then
        dissect = dissect_command
    elseif endpoint_address == REPLY_ENDPOINT and to_host then
        dissect = dissect_reply
    elseif endpoint_address == FRAME_ENDPOINT and to_host then
        if starts_with(tvb, 0, FRAME_SYNC) then
            dissect = dissect_frame_header
        else
            dissect = dissect_frame_data
        end
    else
        return false  -- not one of the module's endpoints
    end
    pinfo.cols.protocol = "GRAB4"
    local subtree = tree:add(grab4, tvb())
    dissect(tvb, pinfo, subtree, key)
    return true
end

grab4:register_heuristic("usb.bulk", heuristic)
