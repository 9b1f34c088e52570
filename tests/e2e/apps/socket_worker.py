"""A worker function for the supervisor that needs no engine: it answers each connection on
the socket it is handed with its process id, once it has said that it listens."""

import os
import socket


def serve(args, on_listening):
    listener = socket.socket(fileno=args.fd)
    on_listening("", 0)
    while True:
        conn, _ = listener.accept()
        with conn:
            conn.sendall(f"{os.getpid()}\n".encode())
