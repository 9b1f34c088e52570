"""Runs uvicorn on an inherited listening TCP socket, as a process manager would hand it over.

    uvicorn_fd.py module:app FD

(`uvicorn --fd` expects a Unix socket in this version.)
"""

import socket
import sys

import uvicorn


def main():
    target, fd = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(fileno=fd)
    config = uvicorn.Config(target, http="h11", ws="websockets", loop="asyncio", lifespan="auto",
                            log_level="info")
    uvicorn.Server(config).run(sockets=[sock])


if __name__ == "__main__":
    main()
