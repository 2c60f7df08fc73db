-- lyr.lua: Wireshark dissector for the lyr node protocol.
--
-- A node connection carries messages back to back, each a 39-byte header
-- in network byte order, then `length` content bytes, then `aliaslen`
-- alias bytes. The header's three address slots are always sent as zeros.
-- Messages split across TCP segments are reassembled, several messages in
-- one segment are each shown, and a length above 32768 is flagged as the
-- length error the receiver reports (it skips the announced bytes too).
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (Wireshark
-- 3.6 and later) or run `wireshark -X lua_script:tools/wireshark/lyr.lua`.
-- Node connections on any port are recognised by their header. Ports 6000
-- to 6063 (lyrhost's default 6000 and the ports next to it) belong to X11
-- in Wireshark, which would take them before any header check: there a
-- connection whose first segment looks like lyr is decoded as lyr, any
-- other is handed to the X11 dissector as before.

local HEADER_LEN = 39
local MAX_MSG_LEN = 32768

local lyr = Proto("lyr", "lyr node protocol")

local msg_types = {
    [0] = "MSGT_POST", [1] = "MSGT_INST_SEND", [2] = "MSGT_INST_REPLY",
    [3] = "MSGT_CALL_SEND", [4] = "MSGT_CALL_REPLY", [5] = "MSGT_TIMER",
}

local system_events = {
    [255] = "LYR_CONFIRM", [256] = "LYR_POWERON", [257] = "LYR_SWITCHMASTER",
    [258] = "LYR_SWITCHSLAVE", [259] = "LYR_OVERFLOW", [260] = "LYR_EXCEPTION_IND",
    [261] = "LYR_INSNOTEXIST", [262] = "LYR_DISCONNECT", [263] = "LYR_BROADCASTACK",
    [264] = "LYR_NODECLOSE", [265] = "LYR_NETBRAECHO", [272] = "LYR_NETBRAECHOACK",
    [288] = "LYR_QUIT", [289] = "LYR_NETSTATEST", [290] = "LYR_NETSTATESTACK",
    [291] = "LYR_APPCONN_ACK", [60001] = "SYNC_REPLY_EVENT",
}

local special_insts = {
    [0xfffb] = "BY_ALIAS", [0xfffc] = "DAEMON", [0xfffd] = "ECHO",
    [0xfffe] = "BROADCAST_ACK", [0xffff] = "BROADCAST",
}

local f = {
    srcnode = ProtoField.uint32("lyr.srcnode", "Source node", base.DEC),
    dstnode = ProtoField.uint32("lyr.dstnode", "Destination node", base.DEC),
    dstid = ProtoField.uint32("lyr.dstid", "Destination id", base.HEX),
    dstapp = ProtoField.uint32("lyr.dstid.app", "Destination application", base.DEC, nil, 0xffff0000),
    dstinst = ProtoField.uint32("lyr.dstid.inst", "Destination instance", base.DEC, nil, 0x0000ffff),
    srcid = ProtoField.uint32("lyr.srcid", "Source id", base.HEX),
    srcapp = ProtoField.uint32("lyr.srcid.app", "Source application", base.DEC, nil, 0xffff0000),
    srcinst = ProtoField.uint32("lyr.srcid.inst", "Source instance", base.DEC, nil, 0x0000ffff),
    type = ProtoField.uint16("lyr.type", "Type", base.DEC, msg_types),
    event = ProtoField.uint16("lyr.event", "Event", base.DEC),
    length = ProtoField.uint16("lyr.length", "Content length", base.DEC),
    content_slot = ProtoField.uint32("lyr.content_slot", "Content address slot", base.HEX),
    ackbuf_slot = ProtoField.uint32("lyr.ackbuf_slot", "Reply buffer address slot", base.HEX),
    acklen = ProtoField.uint16("lyr.acklen", "Reply length", base.DEC),
    reserved = ProtoField.uint16("lyr.reserved", "Reserved", base.HEX),
    alias_slot = ProtoField.uint32("lyr.alias_slot", "Alias address slot", base.HEX),
    aliaslen = ProtoField.uint8("lyr.aliaslen", "Alias length", base.DEC),
    content = ProtoField.bytes("lyr.content", "Content"),
    alias = ProtoField.string("lyr.alias", "Alias"),
    event_name = ProtoField.string("lyr.event_name", "Event name"),
}
lyr.fields = f

local ef_length = ProtoExpert.new("lyr.length_error", "Length error: content length above 32768",
                                  expert.group.MALFORMED, expert.severity.ERROR)
local ef_slot = ProtoExpert.new("lyr.slot_not_zero", "Address slot not zero on the wire",
                                expert.group.PROTOCOL, expert.severity.WARN)
lyr.experts = { ef_length, ef_slot }

local function event_name(event)
    return system_events[event] or tostring(event)
end

-- An instance number as it stands, with the special ones' names beside it:
-- ordinary instances are plain numbers, not "Unknown".
local function add_instance(tree, field, range)
    local item = tree:add(field, range)
    local name = special_insts[range:uint() % 0x10000]
    if name then item:append_text(" (" .. name .. ")") end
end

-- The whole message's length, from its header at `offset`.
local function message_len(tvb, pinfo, offset)
    return HEADER_LEN + tvb(offset + 20, 2):uint() + tvb(offset + 38, 1):uint()
end

local info_frame = -1

local function dissect_message(tvb, pinfo, tree)
    local length = tvb(20, 2):uint()
    local aliaslen = tvb(38, 1):uint()
    local event = tvb(18, 2):uint()
    local t = tree:add(lyr, tvb(), "lyr message")
    t:add(f.srcnode, tvb(0, 4))
    t:add(f.dstnode, tvb(4, 4))
    local d = t:add(f.dstid, tvb(8, 4))
    d:add(f.dstapp, tvb(8, 4))
    add_instance(d, f.dstinst, tvb(8, 4))
    local s = t:add(f.srcid, tvb(12, 4))
    s:add(f.srcapp, tvb(12, 4))
    add_instance(s, f.srcinst, tvb(12, 4))
    t:add(f.type, tvb(16, 2))
    local ev = t:add(f.event, tvb(18, 2))
    if system_events[event] then ev:append_text(" (" .. system_events[event] .. ")") end
    t:add(f.event_name, event_name(event)):set_generated()
    local lt = t:add(f.length, tvb(20, 2))
    for _, slot in ipairs({ { f.content_slot, 22, 4 }, { f.ackbuf_slot, 26, 4 }, { f.alias_slot, 34, 4 } }) do
        local item = t:add(slot[1], tvb(slot[2], slot[3]))
        if tvb(slot[2], slot[3]):uint() ~= 0 then item:add_proto_expert_info(ef_slot) end
    end
    t:add(f.acklen, tvb(30, 2))
    t:add(f.reserved, tvb(32, 2))
    t:add(f.aliaslen, tvb(38, 1))
    if length > MAX_MSG_LEN then
        lt:add_proto_expert_info(ef_length)
        t:append_text(" [length error]")
    elseif length > 0 then
        t:add(f.content, tvb(HEADER_LEN, length))
    end
    if aliaslen > 0 then
        t:add(f.alias, tvb(HEADER_LEN + length, aliaslen))
    end
    local name = event_name(event)
    local summary = string.format("%s %s %08x -> %08x len=%d", msg_types[tvb(16, 2):uint()] or "type?",
                                  name, tvb(12, 4):uint(), tvb(8, 4):uint(), length)
    pinfo.cols.protocol = "LYR"
    if pinfo.number ~= info_frame then  -- the first message of this packet
        info_frame = pinfo.number
        pinfo.cols.info = summary
    else
        pinfo.cols.info:append("; " .. summary)
    end
    return tvb:len()
end

function lyr.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, HEADER_LEN, message_len, dissect_message, true)
    return tvb:len()
end

-- A node connection starts a segment with a header whose address slots and
-- reserved field are zero and whose type is a known one.
local function looks_like_lyr(tvb, offset)
    if tvb:len() - offset < HEADER_LEN then return false end
    return tvb(offset + 22, 4):uint() == 0 and tvb(offset + 26, 4):uint() == 0 and
           tvb(offset + 32, 2):uint() == 0 and tvb(offset + 34, 4):uint() == 0 and
           tvb(offset + 16, 2):uint() <= 5
end

local function heuristic(tvb, pinfo, tree)
    if not looks_like_lyr(tvb, 0) then return false end
    pinfo.conversation = lyr
    lyr.dissector(tvb, pinfo, tree)
    return true
end

lyr:register_heuristic("tcp", heuristic)

-- X11's ports: lyr where the connection's first segment looks like lyr, X11
-- otherwise. A lyr connection stays lyr for the rest of the conversation, so
-- that segments in the middle of a message are not checked again.
local tcp_port = DissectorTable.get("tcp.port")
local x11 = tcp_port:get_dissector(6000)
local lyr_on_x11_ports = Proto("lyr_x11_ports", "lyr on X11 ports")
function lyr_on_x11_ports.dissector(tvb, pinfo, tree)
    if looks_like_lyr(tvb, 0) or not x11 then
        pinfo.conversation = lyr
        return lyr.dissector(tvb, pinfo, tree)
    end
    return x11:call(tvb, pinfo, tree)
end
tcp_port:add("6000-6063", lyr_on_x11_ports)
