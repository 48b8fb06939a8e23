#!/usr/bin/env python3
"""The target host of the balancer test.

  target.py PORT...

Listens on each PORT (every address of the host it runs on). Each connection's first line is
answered with "ADDRESS PORT": the address the connection came from, which is the forwarder
instance that relayed it, and the port it reached, which tells the rule that sent it. Every
byte after that line is echoed until the client's end, and then the connection is closed. A
connection that ends before a full line gets nothing.
"""

import asyncio
import sys


async def serve(reader, writer):
    peer = writer.get_extra_info("peername")[0]
    port = writer.get_extra_info("sockname")[1]
    try:
        if (await reader.readline()).endswith(b"\n"):
            writer.write(f"{peer} {port}\n".encode())
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


async def main(ports):
    servers = [await asyncio.start_server(serve, port=p, backlog=1024, reuse_address=True)
               for p in ports]
    print("listening", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main([int(p) for p in sys.argv[1:]]))
