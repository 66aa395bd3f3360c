"""``python -m orvi_core``: the orvi-core command."""

from .cli import command

if __name__ == "__main__":
    command()
