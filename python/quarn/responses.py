"""Responses for FastAPI and Starlette applications, rendered by the native engine.

    app = FastAPI(default_response_class=QuarnJSONResponse)

`QuarnJSONResponse` gives the same bytes as Starlette's `JSONResponse`, or raises the same
exception type, for every content: content the native writer would spell differently goes
to `JSONResponse.render` instead.
"""

import gc
import math

from starlette.responses import JSONResponse

from quarn._quarn_engine import NativeSerde

__all__ = ["QuarnJSONResponse"]

_serde = NativeSerde()

# Exact types only: for a subclass json.dumps and the native writer take different paths
# (items() against the dict's own order, a type name read as a date or a UUID, ...).
_PLAIN_TYPES = frozenset({dict, list, tuple, str, int, float, bool, type(None)})

# Deeper content goes to json.dumps, which alone knows where its recursion limit falls; a
# cycle ends here too.
MAX_DEPTH = 64
# Values looked at before giving up: bounds the check's memory when shared lists nest.
MAX_VALUES = 1 << 22

_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1

_is_float = float.__instancecheck__
_is_int = int.__instancecheck__


def _plain_levels(content):
    """The values of `content` level by level, or None unless all are of the plain types.

    gc.get_referents lists the members of a whole level of dicts, lists and tuples in one C
    call (for a dict with str keys only its values; other keys are listed and then refused
    by the native writer), so the check costs a few C passes rather than a Python walk.
    """
    levels = []
    level = [content]
    seen = 0
    for _ in range(MAX_DEPTH + 1):
        if not _PLAIN_TYPES.issuperset(map(type, level)):
            return None
        seen += len(level)
        if seen > MAX_VALUES:
            return None
        levels.append(level)
        level = gc.get_referents(*level)
        if not level:
            return levels
    return None


def _numbers_fit(levels):
    # json.dumps refuses a non-finite float (allow_nan=False) and writes every digit of a big
    # int; the native writer spells both otherwise.
    for level in levels:
        if not all(map(math.isfinite, filter(_is_float, level))):
            return False
        ints = [*filter(_is_int, level)]
        if ints and (min(ints) < _INT_MIN or max(ints) > _INT_MAX):
            return False
    return True


class QuarnJSONResponse(JSONResponse):
    media_type = "application/json"

    def render(self, content):
        levels = _plain_levels(content)
        if levels is not None:
            try:
                body = _serde.serialize(content, "json")
            except Exception:
                # Non-str keys and lone surrogates: json.dumps gives its own answer or error.
                pass
            else:
                # The native writer spells a non-finite float or an int beyond 64 bits as
                # null or in exponent form; without either in the body there is none.
                if (b"null" not in body and b"e+" not in body) or _numbers_fit(levels):
                    return body
        return super().render(content)
