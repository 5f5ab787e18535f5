"""A TLS server on 127.0.0.1 that speaks just enough HTTP/2 to answer one
request with a 200 status and then floods the connection with frames that
carry no body byte: DATA padding, frames of a type no client knows, or empty
DATA frames. It counts the bytes it hands to the connection, until the client
goes away, `cap` bytes are out or `seconds` have passed."""
import socket
import ssl
import struct
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS = 0x0, 0x1, 0x4
END_HEADERS, PADDED, ACK = 0x4, 0x8, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


# Each filler is one frame of its kind, repeated to about 64 KiB per send.
FILLERS = {
    # 255 bytes of padding around no data: flow control counts them, the
    # body gets nothing.
    "padding": frame(DATA, PADDED, 1, bytes([255]) + bytes(255)),
    # Extension frames are to be ignored by a client that does not know them.
    "unknown-type": frame(0xFA, 0, 0, bytes(16384)),
    "empty-data": frame(DATA, 0, 1),
}


class H2Flood:
    def __init__(self, ca_dir, filler, cap=1 << 30, seconds=30, pause=0.0, answer=True):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(ca_dir / "server.pem"), str(ca_dir / "server.key"))
        ctx.set_alpn_protocols(["h2"])
        self.ctx = ctx
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.url = f"https://127.0.0.1:{self.port}"
        one = FILLERS[filler]
        self.chunk = one * max(1, 65536 // len(one))
        self.pause = pause  # seconds between sends: a slow flood
        self.answer = answer  # a status line before the flood
        self.sent = 0
        self.client_gone = False
        self.answered = threading.Event()
        self.done = threading.Event()
        threading.Thread(target=self._serve, args=(cap, seconds), daemon=True).start()

    def _read_request(self, conn):
        """Reads the preface and frames until the request's header block ends."""
        buf = b""
        while len(buf) < len(PREFACE):
            buf += conn.recv(65536) or b"!"
        assert buf.startswith(PREFACE), buf[:24]
        buf = buf[len(PREFACE):]
        while True:
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                length, kind, flags = int.from_bytes(buf[:3], "big"), buf[3], buf[4]
                buf = buf[9 + length:]
                if kind == SETTINGS and not flags & ACK:
                    conn.sendall(frame(SETTINGS, ACK, 0))
                if kind == HEADERS and flags & END_HEADERS:
                    return
            more = conn.recv(65536)
            if not more:
                raise OSError("the client closed before its request was complete")
            buf += more

    def _serve(self, cap, seconds):
        try:
            self.sock.settimeout(seconds)
            raw, _ = self.sock.accept()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
            raw.settimeout(seconds)
            with self.ctx.wrap_socket(raw, server_side=True) as conn:
                conn.sendall(frame(SETTINGS, 0, 0))
                self._read_request(conn)
                # ":status: 200" from the static table, no other header.
                if self.answer:
                    conn.sendall(frame(HEADERS, END_HEADERS, 1, b"\x88"))
                self.answered.set()
                deadline = time.monotonic() + seconds
                while self.sent < cap and time.monotonic() < deadline:
                    conn.sendall(self.chunk)
                    self.sent += len(self.chunk)
                    if self.pause:
                        time.sleep(self.pause)
        except (OSError, ssl.SSLError):
            self.client_gone = True
        finally:
            self.sock.close()
            self.done.set()
