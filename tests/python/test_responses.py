import collections
import datetime
import decimal
import enum
import json
import os
import random
import struct
import subprocess
import sys
import uuid
from typing import Optional

import pytest
import starlette.responses
from fastapi import FastAPI
from fastapi.encoders import jsonable_encoder
from fastapi.testclient import TestClient
from pydantic import BaseModel
from starlette.responses import JSONResponse

import quarn
import quarn.responses
from quarn.responses import QuarnJSONResponse


def rendered(cls, content):
    """What a client would get from `cls(content)`: body and headers, or the exception type."""
    try:
        response = cls(content)
    except Exception as exc:
        return type(exc)
    return response.body, response.raw_headers


def assert_same(content):
    expected = rendered(JSONResponse, content)
    assert rendered(QuarnJSONResponse, content) == expected


class Text(str):
    pass


class Number(int):
    pass


class Real(float):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


class StartTime(str):
    """A str whose type name reads like a time: the native writer would call isoformat()."""


class KeyUUID(str):
    """A str whose type name reads like a UUID: the native writer would write str(obj)."""

    def __str__(self):
        return "other"


class Colour(str, enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


class ItemsOverride(dict):
    def items(self):
        return [("z", 0)]


class WithToDict:
    def to_dict(self):
        return {"a": 1}


class WithAttrs:
    def __init__(self):
        self.a = 1


def reordered():
    d = collections.OrderedDict(a=1, b=2)
    d.move_to_end("a")
    return d


def cycle():
    a = []
    a.append(a)
    return a


def doubling_cycle():
    # Each level twice as wide as the one above: a breadth-first look would never end.
    a = []
    a.append(a)
    a.append(a)
    return a


def nested(depth, leaf=1):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def shared(levels):
    x = [1.5, "s", None]
    for _ in range(levels):
        x = [x, x]
    return x


# Values FastAPI hands to the response class, and what they may hold.
PLAIN = [
    ("empty-dict", {}),
    ("empty-list", []),
    ("small", {"hello": "world"}),
    ("str-escapes", "quote\" backslash\\ slash/ \b\f\n\r\t"),
    ("str-controls", "".join(map(chr, range(0x20))) + "\x7f"),
    ("str-non-ascii", "café ünïcode 日本語 🎉 \u00a0"),
    ("str-line-separators", "\u2028\u2029"),
    ("str-nul", "a\x00b"),
    ("keys-escaped", {"k\"\n\u2028é": 1, "": 2}),
    ("ints", [0, 1, -1, 2**31, -(2**31), 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1, -(2**63)]),
    ("floats", [0.0, -0.0, 1.0, 1.5, 1e16, 1e15, 1e-5, 1e-4, 0.1 + 0.2, 5e-324, 1.7976931348623157e308,
                -2.5e-300, 123456789.123, 1e22]),
    ("bools-none", [True, False, None]),
    ("tuple", (1, "a", (2, None))),
    ("nested", {"a": {"b": [{"c": [1, 2.5, "x", None, True]}]}, "d": []}),
    ("null-in-text", ["null", "e+1", "NaN", "Infinity"]),
    ("exponent-floats-with-none", [1e20, None, -1e300]),
    ("deep-within-limit", nested(quarn.responses.MAX_DEPTH - 2)),
    ("shared-lists", shared(8)),
    ("top-level-str", "text"),
    ("top-level-int", 7),
    ("top-level-float", 2.5),
    ("top-level-none", None),
]

# Where the native writer alone would answer otherwise.
DIVERGENT = [
    ("int-key", {1: "a", 2: "b"}),
    ("float-key", {1.5: 1, -0.0: 2}),
    ("bool-none-keys", {True: 1, False: 2, None: 3}),
    ("tuple-key", {(1, 2): 1}),
    ("nested-int-key", {"a": [{3: 4}]}),
    ("nan", float("nan")),
    ("inf-in-list", [1.0, float("inf")]),
    ("minus-inf-in-dict", {"x": None, "y": float("-inf")}),
    ("nan-beside-null-text", ["null", float("nan")]),
    ("inf-beside-none-and-null-key", {"null": [None, float("inf")]}),
    ("lone-surrogate", "a\ud800b"),
    ("lone-surrogate-key", {"\udc80": 1}),
    ("int-2**64", 2**64),
    ("int-below-int64", [-(2**63) - 1]),
    ("int-huge", {"n": 10**400}),
    ("int-huge-negative", [None, -(10**30)]),
    ("str-subclass", Text("x")),
    ("int-subclass", [Number(5)]),
    ("float-subclass", Real(1.5)),
    ("float-subclass-nan", [Real("nan")]),
    ("dict-subclass", Mapping(a=1)),
    ("list-subclass", Items([1, 2])),
    ("time-named-str", StartTime("t")),
    ("uuid-named-str", {"k": KeyUUID("v")}),
    ("str-enum", Colour.RED),
    ("int-enum", [Level.HIGH]),
    ("ordered-dict-moved", reordered()),
    ("dict-items-override", ItemsOverride(a=1)),
    ("bytes", b"ab"),
    ("datetime", datetime.datetime(2020, 1, 2, 3, 4, 5)),
    ("date", datetime.date(2020, 1, 2)),
    ("decimal", decimal.Decimal("1.5")),
    ("uuid", uuid.UUID(int=1)),
    ("set", {1}),
    ("complex", 1j),
    ("object", object()),
    ("to-dict", WithToDict()),
    ("attrs", WithAttrs()),
    ("cycle", cycle()),
    ("doubling-cycle", doubling_cycle()),
    ("deep-past-limit", nested(quarn.responses.MAX_DEPTH + 5)),
    ("deeper-than-json", nested(5000)),
]


@pytest.mark.parametrize("content", [c for _, c in PLAIN + DIVERGENT], ids=[n for n, _ in PLAIN + DIVERGENT])
def test_same_as_json_response(content):
    assert_same(content)


@pytest.fixture
def json_dumps_refused(monkeypatch):
    calls = []

    def refuse(*args, **kwargs):
        calls.append(args)
        raise AssertionError("json.dumps called")

    monkeypatch.setattr(starlette.responses.json, "dumps", refuse)
    return calls


@pytest.mark.parametrize("content", [c for _, c in PLAIN], ids=[n for n, _ in PLAIN])
def test_plain_content_is_rendered_natively(content, json_dumps_refused):
    encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    assert QuarnJSONResponse(content).body == encoder.encode(content).encode()
    assert json_dumps_refused == []


def test_random_numbers_and_text():
    rng = random.Random(18)
    doubles = []
    while len(doubles) < 20000:
        (d,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if d == d and abs(d) != float("inf"):
            doubles.append(d)
    ints = [rng.getrandbits(rng.randint(1, 64)) * rng.choice((1, -1)) for _ in range(5000)]
    code_points = [c for c in range(0x110000) if not 0xD800 <= c < 0xE000]
    texts = {"".join(chr(rng.choice(code_points if rng.random() < 0.5 else range(0x80)))
                     for _ in range(rng.randint(0, 12))): i for i in range(2000)}
    for content in (doubles, ints, texts, [doubles[:50], ints[:50], texts, None]):
        assert_same(content)


class Kind(str, enum.Enum):
    A = "a"


class Item(BaseModel):
    id: int
    name: str
    price: float
    tags: list[str] = []
    kind: Kind = Kind.A
    owner: Optional[str] = None
    at: datetime.datetime = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)
    ref: uuid.UUID = uuid.UUID(int=42)
    amount: decimal.Decimal = decimal.Decimal("10.50")


ROUTE_VALUES = {
    "model": Item(id=1, name="Widget ü", price=19.99, tags=["x", "y"]),
    "models": [Item(id=i, name=f"n{i}", price=i / 3) for i in range(5)],
    "dict": {"a": 1, "b": [1.5, None, "\u2028"], "when": datetime.date(2024, 1, 2)},
    "set": {"s": {3}},
    "int-keys": {"counts": {1: 2}},
    "none": None,
    "big": {"n": 2**70},
    "nan": {"x": float("nan")},
}


def build_app(response_class):
    app = FastAPI(default_response_class=response_class)

    @app.get("/value/{name}")
    async def value(name: str):
        return ROUTE_VALUES[name]

    @app.get("/model", response_model=Item)
    async def model():
        return Item(id=2, name="m", price=0.5)

    @app.get("/per-route", response_class=response_class)
    async def per_route():
        return {"k": [1, 2, 3]}

    return app


def answers(response_class):
    client = TestClient(build_app(response_class), raise_server_exceptions=False)
    seen = {}
    for path in [f"/value/{name}" for name in ROUTE_VALUES] + ["/model", "/per-route"]:
        r = client.get(path)
        seen[path] = (r.status_code, r.headers.get("content-type"), r.headers.get("content-length"), r.content)
    return seen


def test_fastapi_routes_answer_as_with_json_response():
    quarn_answers = answers(QuarnJSONResponse)
    assert quarn_answers == answers(JSONResponse)
    assert quarn_answers["/value/nan"][0] == 500  # allow_nan=False, as Starlette renders it


def test_fastapi_encoder_output_is_rendered_natively(json_dumps_refused):
    plain = [jsonable_encoder(ROUTE_VALUES[name]) for name in ("model", "models", "dict", "set", "none")]
    for content in plain:
        QuarnJSONResponse(content)
    assert json_dumps_refused == []


def test_package_exports_the_class_without_loading_the_engine():
    code = (
        "import sys, quarn\n"
        "print('quarn._quarn_engine' in sys.modules, 'starlette' in sys.modules)\n"
        "from quarn import QuarnJSONResponse\n"
        "import quarn.responses\n"
        "print(QuarnJSONResponse is quarn.responses.QuarnJSONResponse, 'QuarnJSONResponse' in dir(quarn))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(quarn.__file__)))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "False", "True", "True"]
    with pytest.raises(AttributeError):
        quarn.NoSuchName
