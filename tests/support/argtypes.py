"""Argument doubles shared by the surface, fuzz and memory tests."""


class Index:
    """Not an int, but convertible through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    """Number-like, but its __index__ fails."""

    def __index__(self):
        raise ValueError("no index")


class IntOnly:
    """Number-like through __int__ alone."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class StrSub(str):
    """A str subclass: a sequence of characters, never a pair of ids."""


class LenRaises:
    """A sequence whose __len__ raises `error`, or a new LookupError each time; its items must
    never be read."""

    def __init__(self, error=None):
        self.error = error

    def __len__(self):
        # A new error by default: one kept on the object would tie it, through the error's
        # traceback, into a cycle that only the collector frees, which the leak checks count.
        if self.error is None:
            raise LookupError("no length")
        raise self.error

    def __getitem__(self, index):
        raise AssertionError("not read")
