"""A raw OPC UA binary sender: a secure channel with SecurityPolicy None and
one WriteRequest of a large ByteString, sent in chunks; or sessions created
and never activated.

node-opcua refuses on its own side to send a message larger than the server
announces, so the server would never see it; this sender sends it anyway, to
see where the server stops it. No session is made: a server assembles (or
refuses) a whole message before it looks at the session it names. Nor does
node-opcua create a session without activating it.
"""
import socket
import struct
import time

POLICY_NONE = "http://opcfoundation.org/UA/SecurityPolicy#None"
# The binary encodings of the services, as four-byte node ids in namespace 0.
OPEN_SECURE_CHANNEL_REQUEST = 446
CREATE_SESSION_REQUEST = 461
WRITE_REQUEST = 673
SERVICE_FAULT = 397
WRITE_RESPONSE = 676
TYPE_NAMES = {SERVICE_FAULT: "ServiceFault", WRITE_RESPONSE: "WriteResponse"}
STATUS_NAMES = {
    0x00000000: "Good",
    0x80020000: "BadInternalError",
    0x80030000: "BadOutOfMemory",
    0x80050000: "BadCommunicationError",
    0x80560000: "BadTooManySessions",
    0x80070000: "BadDecodingError",
    0x80080000: "BadEncodingLimitsExceeded",
    0x801F0000: "BadUserAccessDenied",
    0x80220000: "BadSecureChannelIdInvalid",
    0x80250000: "BadSessionIdInvalid",
    0x80270000: "BadSessionNotActivated",
    0x803B0000: "BadNotWritable",
    0x80740000: "BadTypeMismatch",
    0x807E0000: "BadTcpMessageTypeInvalid",
    0x80800000: "BadTcpMessageTooLarge",
    0x80810000: "BadTcpNotEnoughResources",
    0x80820000: "BadTcpInternalError",
    0x80B80000: "BadRequestTooLarge",
}
# A message of the server is small; anything larger is not read.
LARGEST_REPLY = 1 << 20
HEADER = 8  # message type, chunk type and size
SYMMETRIC_HEADER = 16  # channel id, token id, sequence number, request id


def status_name(code):
    return STATUS_NAMES.get(code, f"0x{code:08X}")


def uint32(value):
    return struct.pack("<I", value)


def ua_string(text):
    if text is None:
        return struct.pack("<i", -1)
    data = text.encode()
    return struct.pack("<i", len(data)) + data


def type_id(number):
    return b"\x01\x00" + struct.pack("<H", number)


def string_node_id(namespace, text):
    return b"\x03" + struct.pack("<H", namespace) + ua_string(text)


def request_header(handle):
    filetime = int((time.time() + 11644473600) * 10_000_000)
    return (b"\x00\x00"  # no authentication token: no session
            + struct.pack("<qII", filetime, handle, 0) + ua_string(None)
            + uint32(0)  # timeout hint
            + b"\x00\x00\x00")  # no additional header


class Reply:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, size):
        chunk = self.data[self.at:self.at + size]
        self.at += size
        return chunk

    def uint32(self):
        return struct.unpack("<I", self.take(4))[0]

    def int32(self):
        return struct.unpack("<i", self.take(4))[0]

    def byte_string(self):
        size = self.int32()
        return self.take(size) if size > 0 else b""

    def node_id(self):
        encoding = self.take(1)[0]
        if encoding == 0:
            return self.take(1)[0]
        if encoding == 1:
            self.take(1)
            return struct.unpack("<H", self.take(2))[0]
        if encoding == 2:
            self.take(2)
            return self.uint32()
        raise ValueError(f"node id encoding {encoding} not expected here")

    def response_header(self):
        self.take(8 + 4)  # timestamp, request handle
        result = self.uint32()
        if self.take(1)[0] != 0:
            raise ValueError("diagnostics not expected")
        for _ in range(max(self.int32(), 0)):
            self.byte_string()
        self.node_id()
        if self.take(1)[0] != 0:
            raise ValueError("additional header not expected")
        return result


def receive(sock):
    """One message: its type (b"ACK", b"OPN", b"MSG", b"ERR") and its body."""
    header = _exactly(sock, HEADER)
    size = struct.unpack("<I", header[4:8])[0]
    if size < HEADER or size > LARGEST_REPLY:
        raise ValueError(f"a reply of {size} bytes")
    return header[:3], Reply(_exactly(sock, size - HEADER))


def _exactly(sock, size):
    data = b""
    while len(data) < size:
        part = sock.recv(size - len(data))
        if not part:
            raise ConnectionError("closed by the server")
        data += part
    return data


def error_text(reply):
    code = reply.uint32()
    reason = reply.byte_string().decode(errors="replace")
    return f"ERR {status_name(code)}" + (f" ({reason})" if reason else "")


class Channel:
    """A secure channel with SecurityPolicy None, opened on `port` from the
    loopback address `source` (the system's choice without one)."""

    def __init__(self, port, timeout, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        url = ua_string(f"opc.tcp://127.0.0.1:{port}")
        # Protocol 0, our buffers of 64 KiB, no limit on what the server sends.
        hello = uint32(0) + uint32(65536) + uint32(65536) + uint32(0) + uint32(0) + url
        self.sock.sendall(b"HELF" + uint32(HEADER + len(hello)) + hello)
        kind, reply = receive(self.sock)
        if kind != b"ACK":
            raise ConnectionError(error_text(reply) if kind == b"ERR" else f"{kind} for Hello")
        reply.uint32()
        self.receive_buffer, _, self.max_message, self.max_chunks = (reply.uint32() for _ in range(4))
        self.sequence = 1
        body = (type_id(OPEN_SECURE_CHANNEL_REQUEST) + request_header(1)
                + uint32(0) + uint32(0)  # protocol version, Issue
                + uint32(1)  # MessageSecurityMode None
                + struct.pack("<i", 0) + uint32(600_000))  # empty nonce, lifetime
        security = uint32(0) + ua_string(POLICY_NONE) + struct.pack("<ii", -1, -1)
        message = security + uint32(self.sequence) + uint32(1) + body
        self.sock.sendall(b"OPNF" + uint32(HEADER + len(message)) + message)
        kind, reply = receive(self.sock)
        if kind != b"OPN":
            raise ConnectionError(error_text(reply) if kind == b"ERR" else f"{kind} for Open")
        self.channel_id = reply.uint32()
        reply.byte_string()
        reply.byte_string()
        reply.byte_string()
        reply.take(8)  # sequence number, request id
        reply.node_id()
        result = reply.response_header()
        if result != 0:
            raise ConnectionError(f"OpenSecureChannel {status_name(result)}")
        reply.uint32()  # server protocol version
        reply.uint32()  # channel id again, in the token
        self.token_id = reply.uint32()

    def close(self):
        self.sock.close()

    def send_message(self, body, request_id, final=True):
        """One chunk of a message: its last when `final`."""
        self.sequence += 1
        header = ((b"MSGF" if final else b"MSGC") + uint32(HEADER + SYMMETRIC_HEADER + len(body))
                  + uint32(self.channel_id) + uint32(self.token_id) + uint32(self.sequence)
                  + uint32(request_id))
        self.sock.sendall(header + body)

    def create_session(self, handle, timeout_ms):
        """Sends a CreateSessionRequest and never activates the session; the
        service result of the answer."""
        url = f"opc.tcp://127.0.0.1:{self.sock.getpeername()[1]}"
        body = (type_id(CREATE_SESSION_REQUEST) + request_header(handle)
                + ua_string("urn:mevra-flood-unactivated") + ua_string(None)  # application, product
                + b"\x02" + ua_string("unactivated")  # application name: a text only
                + uint32(1)  # a client
                + ua_string(None) + ua_string(None) + struct.pack("<i", -1)  # no discovery
                + ua_string(None) + ua_string(url) + ua_string(f"unactivated {handle}")
                + struct.pack("<i", 32) + bytes(32)  # client nonce
                + struct.pack("<i", -1)  # no certificate
                + struct.pack("<d", timeout_ms) + uint32(0))
        self.send_message(body, handle)
        kind, reply = receive(self.sock)
        if kind == b"ERR":
            raise ConnectionError(error_text(reply))
        reply.take(SYMMETRIC_HEADER)
        reply.node_id()
        return status_name(reply.response_header())


def write_byte_string(port, namespace, node, size, timeout=60):
    """Sends one WriteRequest of a ByteString of `size` bytes to the node's
    Value until the server closes the connection or all of it is sent, and
    tells how it ended."""
    try:
        channel = Channel(port, timeout)
    except (OSError, ConnectionError, ValueError) as error:
        return {"sent": 0, "outcome": f"no channel: {error}"}
    sent = 0
    try:
        prefix = (type_id(WRITE_REQUEST) + request_header(2)
                  + struct.pack("<i", 1)  # one WriteValue
                  + string_node_id(namespace, node) + uint32(13)  # Value
                  + ua_string(None)  # no index range
                  + b"\x01"  # a DataValue of a value only
                  + b"\x0f" + struct.pack("<i", size))  # a ByteString
        chunk_body = min(channel.receive_buffer, 65536) - HEADER - SYMMETRIC_HEADER
        total = len(prefix) + size
        zeros = bytes(chunk_body)
        started = time.monotonic()
        while sent < total:
            part = min(chunk_body, total - sent)
            payload = prefix + zeros[:part - len(prefix)] if sent == 0 else zeros[:part]
            try:
                channel.send_message(payload, 2, final=sent + part >= total)
            except OSError:
                return {"sent": sent, "outcome": f"server closed after {sent / 1e6:.1f} MB "
                                                 f"({_last_words(channel)})"}
            sent += part
        try:
            kind, reply = receive(channel.sock)
        except (OSError, ConnectionError, ValueError) as error:
            return {"sent": sent, "outcome": f"all {sent / 1e6:.1f} MB sent, then {error}"}
        waited = time.monotonic() - started
        if kind == b"ERR":
            return {"sent": sent, "outcome": f"all {sent / 1e6:.1f} MB sent, then {error_text(reply)}"}
        reply.take(SYMMETRIC_HEADER)
        answer = TYPE_NAMES.get(reply.node_id(), "a reply")
        return {"sent": sent, "outcome": f"all {sent / 1e6:.1f} MB sent, answered {answer} "
                                         f"{status_name(reply.response_header())} after {waited:.1f} s"}
    finally:
        channel.close()


def _last_words(channel):
    """The server's ERR message, when it sent one before closing."""
    channel.sock.settimeout(2)
    try:
        kind, reply = receive(channel.sock)
        return error_text(reply) if kind == b"ERR" else f"{kind.decode()} message"
    except (OSError, ConnectionError, ValueError):
        return "no ERR message"
