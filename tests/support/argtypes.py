"""Number-like argument doubles shared by the surface, fuzz and memory tests."""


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
