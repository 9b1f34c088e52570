"""Quarn: serve FastAPI and Starlette applications on a native engine.

The engine itself is the extension module ``quarn._quarn_engine``.
"""

__version__ = "0.1.0"


def __getattr__(name):
    # Imported on first use: the runner's supervisor imports this package and must not load
    # the engine (or Starlette).
    if name == "QuarnJSONResponse":
        from quarn.responses import QuarnJSONResponse

        return QuarnJSONResponse
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted([*globals(), "QuarnJSONResponse"])
