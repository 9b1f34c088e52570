"""Quarn: serve FastAPI and Starlette applications on a native engine.

The engine itself is the extension module ``quarn._quarn_engine``.
"""

__version__ = "0.1.0"
