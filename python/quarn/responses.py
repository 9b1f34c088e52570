"""Responses for FastAPI and Starlette applications, rendered by the native engine.

    app = FastAPI(default_response_class=QuarnJSONResponse)

`QuarnJSONResponse` gives the same bytes as Starlette's `JSONResponse`, or raises the same
exception type, for every content: content the native writer would spell differently goes
to `JSONResponse.render` instead.
"""

import gc
import math
from itertools import repeat
from typing import Any

from starlette.responses import JSONResponse

from quarn._quarn_engine import NativeSerde

__all__ = ["QuarnJSONResponse"]

_serde = NativeSerde()

# Exact types only: for a subclass json.dumps and the native writer take different paths
# (items() against the dict's own order, a type name read as a date or a UUID, ...).
_PLAIN_TYPES = frozenset({dict, list, tuple, str, int, float, bool, type(None)})

# Values nested this deep or deeper go to json.dumps, which alone knows where its recursion
# limit falls; a cycle ends here too.
MAX_DEPTH = 64
# Values looked at before giving up: bounds the check's memory when shared lists nest.
MAX_VALUES = 1 << 20

_INT_MIN = -(1 << 63)
_INT_MAX = (1 << 64) - 1

_is_float = float.__instancecheck__
_is_int = int.__instancecheck__


def _plain_levels(content, _plain=_PLAIN_TYPES, _members=gc.get_referents, _type=type):
    """The values of `content` level by level, or None unless all are of the plain types.

    gc.get_referents lists the members of a whole level of dicts, lists and tuples in one C
    call (for a dict with str keys only its values; other keys are listed and then refused
    by the native writer), so the check costs a few C passes rather than a Python walk.
    The defaults bind globals as locals: this runs once per response.
    """
    level = [content]
    levels = [level]
    seen = 1
    for _ in range(MAX_DEPTH):
        if not _plain.issuperset(map(_type, level)):
            return None
        level = _members(*level)
        if not level:
            return levels
        seen += len(level)
        if seen > MAX_VALUES:
            return None
        levels.append(level)
    return None


def _numbers_fit(levels, body):
    """Whether the native body spells every number as json.dumps would.

    json.dumps refuses a non-finite float (allow_nan=False) and writes every digit of a big
    int; the native writer spells both as null or in exponent form. Each None is one null,
    so a body with no exponent and no null beyond the Nones holds neither.
    """
    if b"e+" not in body:
        nulls = body.count(b"null")
        if nulls == 0 or nulls == sum(map(list.count, levels, repeat(None))):
            return True
    for level in levels:
        if not all(map(math.isfinite, filter(_is_float, level))):
            return False
        ints = [*filter(_is_int, level)]
        if ints and (min(ints) < _INT_MIN or max(ints) > _INT_MAX):
            return False
    return True


class QuarnJSONResponse(JSONResponse):
    media_type = "application/json"

    def render(self, content: Any) -> bytes:
        levels = _plain_levels(content)
        if levels is not None:
            try:
                body = _serde.serialize(content, "json")
            except Exception:
                # Non-str keys and lone surrogates: json.dumps gives its own answer or error.
                pass
            else:
                if _numbers_fit(levels, body):
                    return body
        return super().render(content)
