"""The loopback data sources the soak plumbs: echo services, some of which
first greet with a line naming their own port, so that a client can tell that
its connection reached the data source it was plumbed to."""
from testkit.data_source import DataSource


def start_sources(count, greet_every):
    """`count` sources; every `greet_every`-th one greets (0: none do)."""
    sources = [DataSource() for _ in range(count)]
    for i, source in enumerate(sources):
        if greet_every > 0 and i % greet_every == greet_every - 1:
            source.greeting = f"hello from {source.port}\n".encode()
    return sources
