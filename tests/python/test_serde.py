import collections
import datetime
import decimal
import enum
import inspect
import json
import math
import random
import re
import struct
import uuid

import cbor2
import cbor2.encoder as cbor2_encoder
import msgpack
import pytest
from google.protobuf import json_format, struct_pb2

from quarn._quarn_engine import MetricsCollector, NativeSerde

WALK_FORMATS = ["json", "msgpack", "cbor"]
PREFIX = {
    "json": "JSON serialization error: ",
    "msgpack": "MessagePack serialization error: ",
    "cbor": "CBOR serialization error: ",
}
DEPTH = "maximum nesting depth exceeded"
SHRANK = "list changed size during iteration"


@pytest.fixture
def serde():
    return NativeSerde()


def listify(x):
    """What a decoder gives back: tuples as lists."""
    if isinstance(x, (list, tuple)):
        return [listify(v) for v in x]
    if isinstance(x, dict):
        return {k: listify(v) for k, v in x.items()}
    return x


def jsonify(x):
    """The JSON writer's view of a plain value: bytes as arrays of numbers."""
    if isinstance(x, bytes):
        return list(x)
    if isinstance(x, (list, tuple)):
        return [jsonify(v) for v in x]
    if isinstance(x, dict):
        return {k: jsonify(v) for k, v in x.items()}
    return x


def has_bytes(x):
    if isinstance(x, bytes):
        return True
    if isinstance(x, (list, tuple)):
        return any(has_bytes(v) for v in x)
    if isinstance(x, dict):
        return any(has_bytes(v) for v in x.values())
    return False


def walk_message(fmt, text):
    if fmt == "cbor":
        escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        text = f'Value("{escaped}")'
    return PREFIX[fmt] + text


def decode(fmt, data):
    if fmt == "json":
        return json.loads(data)
    if fmt == "msgpack":
        return msgpack.unpackb(data)
    return cbor2.loads(data)


def nest(depth, inner=None):
    value = [] if inner is None else inner
    for _ in range(depth):
        value = [value]
    return value


# ---------------------------------------------------------------------------------------
# Plain values: every byte against independent encoders

PLAIN = [
    None, True, False,
    0, 1, 23, 24, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
    -1, -24, -25, -32, -33, -128, -129, -32768, -32769, -(2**31), -(2**31) - 1, -(2**63),
    "", "a", "x" * 23, "x" * 24, "x" * 31, "x" * 32, "x" * 255, "x" * 256, "x" * 65535,
    "x" * 65536, "é€😀\u2028", "\x00\x01\x1f\x7f\"\\/\b\f\n\r\t",
    b"", b"\x00\xff", b"x" * 255, b"x" * 256, b"x" * 65535, b"x" * 65536,
    [], [[[]]], list(range(15)), list(range(16)), list(range(65536)), (1, "a", (None,)),
    {}, {f"k{i}": i for i in range(15)}, {f"k{i}": i for i in range(16)},
    {f"k{i}": i for i in range(65536)}, {"b": {"a": [None, True, "x"]}, "a": [], "": -1},
]  # fmt: skip


def short_id(x):
    # Without memory addresses: parallel workers must collect the same ids.
    text = re.sub(r" at 0x[0-9a-f]+", "", repr(x))
    return text if len(text) <= 40 else text[:37] + "..."


@pytest.mark.parametrize("value", PLAIN, ids=short_id)
def test_plain_values_match_independent_encoders(serde, value):
    assert serde.serialize(value, "json") == json.dumps(
        jsonify(value), separators=(",", ":"), ensure_ascii=False
    ).encode()
    assert serde.serialize(value, "msgpack") == msgpack.packb(value)
    assert serde.serialize(value, "cbor") == cbor2.dumps(value)


@pytest.mark.parametrize("value", PLAIN, ids=short_id)
def test_plain_values_round_trip(serde, value):
    assert serde.deserialize(serde.serialize(value)) == jsonify(value)
    for fmt in ("msgpack", "cbor"):
        data = serde.serialize(value, fmt)
        if has_bytes(value):
            # Binary strings have no counterpart in the decoded value tree.
            with pytest.raises(RuntimeError, match="^Deserialization failed$"):
                serde.deserialize(data, fmt)
        else:
            assert serde.deserialize(data, fmt) == listify(value)


def test_nested_example(serde):
    value = {"a": [1, 2.5, None, True]}
    assert serde.serialize(value) == b'{"a":[1,2.5,null,true]}'
    assert serde.serialize(value, "msgpack") == bytes.fromhex(
        "81 a1 61 94 01 cb 40 04 00 00 00 00 00 00 c0 c3"
    )
    assert cbor2.loads(serde.serialize(value, "cbor")) == value


def test_dict_order_is_kept_on_write_and_sorted_on_read(serde):
    value = {"b": 1, "a": 2}
    assert serde.serialize(value) == b'{"b":1,"a":2}'
    assert serde.serialize(value, "msgpack") == bytes.fromhex("82 a1 62 01 a1 61 02")
    assert serde.serialize(value, "cbor") == bytes.fromhex("a2 61 62 01 61 61 02")
    for fmt in WALK_FORMATS + ["protobuf"]:
        back = serde.deserialize(serde.serialize(value, fmt), fmt)
        assert list(back) == ["a", "b"]
        assert back == {"a": 2, "b": 1}


# ---------------------------------------------------------------------------------------
# Doubles

FLOATS = [
    # value, JSON text, CBOR bytes (shortest exact width)
    (1.0, "1.0", "f93c00"),
    (0.0, "0.0", "f90000"),
    (-0.0, "-0.0", "f98000"),
    (1.5, "1.5", "f93e00"),
    (-2.5, "-2.5", "f9c100"),
    (1.1, "1.1", "fb3ff199999999999a"),
    (0.1, "0.1", "fb3fb999999999999a"),
    (100000.0, "100000.0", "fa47c35000"),
    (65504.0, "65504.0", "f97bff"),
    (65520.0, "65520.0", "fa477ff000"),
    (2.0**-14, "6.103515625e-05", "f90400"),
    (2.0**-24, "5.960464477539063e-08", "f90001"),
    (2.0**-25, "2.9802322387695312e-08", "fa33000000"),
    (2.0**-149, "1.401298464324817e-45", "fa00000001"),
    (3.4028234663852886e38, "3.4028234663852886e+38", "fa7f7fffff"),
    (2.0**128, "3.402823669209385e+38", "fb47f0000000000000"),
    (1e15, "1000000000000000.0", "fb430c6bf526340000"),
    (1e16, "1e+16", "fb4341c37937e08000"),
    (0.0001, "0.0001", "fb3f1a36e2eb1c432d"),
    (1e-05, "1e-05", "fb3ee4f8b588e368f1"),
    (123456789.125, "123456789.125", "fb419d6f3454800000"),
    (5e-324, "5e-324", "fb0000000000000001"),
    (1.7976931348623157e308, "1.7976931348623157e+308", "fb7fefffffffffffff"),
    (float("inf"), "null", "f97c00"),
    (float("-inf"), "null", "f9fc00"),
    (float("nan"), "null", "f97e00"),
]


def canonical_cbor(value):
    # cbor2's pure-Python encoder: its C accelerator writes 65504.0, the largest half, as a single.
    return cbor2_encoder.dumps(value, canonical=True)


def test_doubles_are_written_as_python_writes_them(serde):
    rnd = random.Random(11)
    values = [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(20000)]
    values += [rnd.random() * 10 ** rnd.randint(-9, 22) for _ in range(20000)]
    values += [1e16, 9999999999999998.0, 1e-4, 9.999999999999999e-05, 1e15, 2.0**70]
    values = [v for v in values if math.isfinite(v)]
    assert serde.serialize(values) == json.dumps(values, separators=(",", ":")).encode()


def test_doubles_are_read_as_python_reads_them(serde):
    # Short decimals (read by exact arithmetic) next to ones that need a full conversion:
    # long fractions, significands around 2**53, powers of ten just past 1e22.
    rnd = random.Random(13)
    texts = ["9007199254740992.0", "9007199254740993.0", "9007199254740991.5", "1e22", "1e23",
             "4.35e-22", "1.5e-23", "0.30000000000000004", "123456789012345678.5",
             "0.1000000000000000000001", "5e-324", "-0.0", "2.2250738585072014e-308"]
    for _ in range(20000):
        digits = "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 22)))
        point = rnd.randint(0, len(digits))
        text = (digits[:point] or "0") + "." + (digits[point:] or "0")
        text = text.lstrip("0") if not text.startswith("0.") else text
        if text.startswith("."):
            text = "0" + text
        if rnd.random() < 0.5:
            text += f"e{rnd.randint(-30, 30)}"
        texts.append(("-" if rnd.random() < 0.3 else "") + text)
    decoded = serde.deserialize(("[" + ",".join(texts) + "]").encode())
    assert [repr(d) for d in decoded] == [repr(float(t)) for t in texts]


def test_strings_are_escaped_as_python_escapes_them(serde):
    # Every length around the sixteen-byte steps, escapes at every place.
    rnd = random.Random(12)
    alphabet = 'ab"\\\x00\x01\x1f\x7f/ \u00e9\u2028\U0001F600\n\t'
    texts = ["".join(rnd.choice(alphabet) if rnd.random() < 0.2 else "x" for _ in range(n))
             for n in range(70) for _ in range(20)]
    expected = json.dumps(texts, ensure_ascii=False, separators=(",", ":")).encode()
    assert serde.serialize(texts) == expected
    assert serde.serialize({t: 0 for t in texts}) == json.dumps(
        {t: 0 for t in texts}, ensure_ascii=False, separators=(",", ":")).encode()


@pytest.mark.parametrize("value, text, cbor_hex", FLOATS, ids=[t for _, t, _ in FLOATS])
def test_double_encodings(serde, value, text, cbor_hex):
    assert serde.serialize(value) == text.encode()
    if text != "null":
        assert text == repr(value)  # shortest round-trip digits, Python's spelling
        assert json.loads(text) == value
        assert struct.pack(">d", json.loads(text)) == struct.pack(">d", value)
    assert serde.serialize(value, "msgpack") == b"\xcb" + struct.pack(">d", value)
    assert serde.serialize(value, "msgpack") == msgpack.packb(value)
    out = serde.serialize(value, "cbor")
    assert out.hex() == cbor_hex
    assert out == canonical_cbor(value)
    back = cbor2.loads(out)
    assert back == value or (value != value and back != back)


@pytest.mark.parametrize(
    "value, text, msgpack_hex, cbor_hex",
    [
        (2**63, "9223372036854775808", "cf8000000000000000", "1b8000000000000000"),
        (2**64 - 1, "18446744073709551615", "cfffffffffffffffff", "1bffffffffffffffff"),
        (2**64, "1.8446744073709552e+19", "cb43f0000000000000", "fa5f800000"),
        (-(2**63) - 1, "-9.223372036854776e+18", "cbc3e0000000000000", "fadf000000"),
        (10**400, "null", "c0", "f6"),
        (-(10**400), "null", "c0", "f6"),
    ],
)
def test_integers_beyond_64_bits(serde, value, text, msgpack_hex, cbor_hex):
    assert serde.serialize(value) == text.encode()
    assert serde.serialize(value, "msgpack").hex() == msgpack_hex
    assert serde.serialize(value, "cbor").hex() == cbor_hex


# ---------------------------------------------------------------------------------------
# Type dispatch for objects that are not plain data


class WithToDict:
    def __init__(self):
        self.z = 9

    def to_dict(self):
        return {"x": 1}


class Attrs:
    def __init__(self):
        self.y = 2


class Model:
    def model_dump(self):
        return {"m": 1}

    def dict(self):
        return {"d": 1}


class OnlyDictMethod:
    def dict(self):
        return {"d": [1]}


class Slotted:
    __slots__ = ("a",)


class Showtime:
    def isoformat(self):
        return "T12"


class MyTime:  # the name test is case-sensitive: "Time" is not "time"
    def __init__(self):
        self.t = 1

    def isoformat(self):
        return "never"


class Color(str, enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


class Idx:
    def __index__(self):
        return 7


class BigIdx:
    def __index__(self):
        return 2**63


class HugeIdx:
    def __index__(self):
        return 2**70


class Flt:
    def __float__(self):
        return 2.5


class MyDecimal(float):
    pass


class IntWithToDict(int):
    def to_dict(self):
        return {"never": 1}


class RaisingToDictAttribute:
    def __init__(self):
        self.w = 1

    @property
    def to_dict(self):
        raise ValueError("not a method")


class ListSub(list):
    pass


class DictSub(dict):
    pass


class StrSub(str):
    pass


Pair = collections.namedtuple("Pair", "a b")


OBJECTS = [
    (datetime.date(2024, 1, 2), "2024-01-02"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
    (datetime.time(1, 2), "01:02:00"),
    (Showtime(), "T12"),
    (MyTime(), {"t": 1}),
    (uuid.UUID(int=0), "00000000-0000-0000-0000-000000000000"),
    (decimal.Decimal("1.10"), "1.10"),
    (MyDecimal(1.5), "1.5"),
    ({1, 2}, None),
    (frozenset(), None),
    (bytearray(b"ab"), None),
    (memoryview(b"ab"), None),
    (datetime.timedelta(days=1), None),
    (object(), None),
    (Slotted(), None),
    ((1, 2), [1, 2]),
    (Pair(1, "b"), [1, "b"]),
    (WithToDict(), {"x": 1}),
    (Attrs(), {"y": 2}),
    (Model(), {"m": 1}),
    (OnlyDictMethod(), {"d": [1]}),
    (RaisingToDictAttribute(), {"w": 1}),
    (Color.RED, "red"),
    (Level.HIGH, 3),
    (Idx(), 7),
    (BigIdx(), 2**63),
    (HugeIdx(), float(2**70)),
    (Flt(), 2.5),
    (IntWithToDict(5), 5),
    (ListSub([1, ListSub()]), [1, []]),
    (DictSub(a=DictSub()), {"a": {}}),
    (StrSub("s"), "s"),
    ({"k": [WithToDict(), Attrs()]}, {"k": [{"x": 1}, {"y": 2}]}),
]


@pytest.mark.parametrize("fmt", WALK_FORMATS)
@pytest.mark.parametrize("obj, expected", OBJECTS, ids=[short_id(o) for o, _ in OBJECTS])
def test_object_dispatch(serde, fmt, obj, expected):
    back = decode(fmt, serde.serialize(obj, fmt))
    assert back == expected
    assert type(back) is type(expected)


def test_unsigned_index_is_written_unsigned(serde):
    assert serde.serialize(BigIdx(), "msgpack").hex() == "cf8000000000000000"
    assert serde.serialize(BigIdx(), "cbor").hex() == "1b8000000000000000"


# ---------------------------------------------------------------------------------------
# Walk errors


class ToDictRaises:
    def __init__(self, exc):
        self.exc = exc

    def to_dict(self):
        raise self.exc


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Outer:
    class Inner(Exception):
        pass


class Runtime:
    pass


class Endtime:
    def isoformat(self):
        return 5


class BadDecimal:
    def __str__(self):
        raise ValueError("no decimal text")


class PingPong:
    def __init__(self, other=None):
        self.other = other

    def to_dict(self):
        return PingPong(self)


def self_list():
    a = []
    a.append(a)
    return a


def self_dict():
    d = {}
    d["d"] = d
    return d


def self_attr():
    a = Attrs()
    a.me = a
    return a


SURROGATE = (
    "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: "
    "surrogates not allowed"
)

WALK_ERRORS = [
    (lambda: ToDictRaises(ValueError("bad")), "ValueError: bad"),
    (lambda: ToDictRaises(ValueError()), "ValueError: "),
    (lambda: ToDictRaises(KeyError("k")), "KeyError: 'k'"),
    (lambda: ToDictRaises(BadStr()), "BadStr: <exception str() failed>"),
    (lambda: ToDictRaises(Outer.Inner("x")), "Outer.Inner: x"),
    (lambda: ToDictRaises(ValueError('say "hi" \\ \nnext')), 'ValueError: say "hi" \\ \nnext'),
    (lambda: {1: "a"}, "TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda: {"ok": {(1,): 1}}, "TypeError: 'tuple' object cannot be converted to 'PyString'"),
    (lambda: "\udc80", SURROGATE),
    (lambda: {"\udc80": 1}, SURROGATE),
    (lambda: Runtime(), "AttributeError: 'Runtime' object has no attribute 'isoformat'"),
    (lambda: Endtime(), "TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda: BadDecimal(), "ValueError: no decimal text"),
    (self_list, DEPTH),
    (self_dict, DEPTH),
    (self_attr, DEPTH),
    (lambda: PingPong(), DEPTH),
]


@pytest.mark.parametrize("fmt", WALK_FORMATS)
@pytest.mark.parametrize("make, text", WALK_ERRORS, ids=[t[:30] for _, t in WALK_ERRORS])
def test_walk_errors(serde, fmt, make, text):
    for method in (serde.serialize, serde.serialize_to_buffer):
        with pytest.raises(RuntimeError) as info:
            method(make(), fmt)
        assert type(info.value) is RuntimeError
        assert str(info.value) == walk_message(fmt, text)


class Chain:
    def __init__(self, n):
        self.n = n

    def to_dict(self):
        return Chain(self.n - 1) if self.n else {}


@pytest.mark.parametrize(
    "fmt, deepest",
    [("json", b"[" * 1025 + b"]" * 1025), ("msgpack", b"\x91" * 1024 + b"\x90"),
     ("cbor", b"\x81" * 1024 + b"\x80")],
)
def test_nesting_limit_is_exact(serde, fmt, deepest):
    assert serde.serialize(nest(1024), fmt) == deepest
    with pytest.raises(RuntimeError) as info:
        serde.serialize(nest(1025), fmt)
    assert str(info.value) == walk_message(fmt, DEPTH)
    # Each conversion-method result is a level too.
    assert decode(fmt, serde.serialize(Chain(1023), fmt)) == {}
    with pytest.raises(RuntimeError, match=DEPTH):
        serde.serialize(Chain(1024), fmt)


def make_shrinking(trigger):
    items = []

    class PopOnToDict:
        def to_dict(self):
            items.pop()
            return {}

    class PopOnIndex:
        def __index__(self):
            items.pop()
            return 0

    items.extend([PopOnToDict() if trigger == "to_dict" else PopOnIndex(), 1, 2])
    return items


@pytest.mark.parametrize("trigger, json_out", [("to_dict", b"[{},1]"), ("__index__", b"[0,1]")])
def test_list_shrinking_under_the_walk(serde, trigger, json_out):
    # JSON has no count up front: the array just ends early.
    items = make_shrinking(trigger)
    assert serde.serialize(items) == json_out
    assert len(items) == 2
    # The binary headers already promised three elements: the walk ends with an error.
    for fmt in ("msgpack", "cbor"):
        items = make_shrinking(trigger)
        with pytest.raises(RuntimeError) as info:
            serde.serialize(items, fmt)
        assert str(info.value) == walk_message(fmt, SHRANK)
        assert len(items) == 2


@pytest.mark.parametrize("fmt", WALK_FORMATS)
def test_list_growing_under_the_walk_keeps_the_first_length(serde, fmt):
    items = []

    class Append:
        def to_dict(self):
            items.append(3)
            return {}

    items.extend([Append(), 1, 2])
    assert decode(fmt, serde.serialize(items, fmt)) == [{}, 1, 2]
    assert items[1:] == [1, 2, 3]


# ---------------------------------------------------------------------------------------
# A dictionary changed while it is being walked


def hook(fmt, action):
    """An object whose conversion runs `action`: to_dict for the walk, __index__ for the
    Protocol Buffers conversion, which calls no conversion methods."""

    class ViaToDict:
        def to_dict(self):
            action()
            return {}

    class ViaIndex:
        def __index__(self):
            action()
            return 1

    return ViaIndex() if fmt == "protobuf" else ViaToDict()


def grows(fmt, where):
    d = {"a": 0, "b": 0}
    d[where] = hook(fmt, lambda: d.__setitem__("new", 1))
    return d


def swaps_keys(fmt):
    d = {"a": 0, "b": 2}

    def swap():
        del d["a"]
        d["c"] = 3

    d["a"] = hook(fmt, swap)
    return d


SIZE = "dictionary changed size during iteration"
KEYS = "dictionary keys changed during iteration"


@pytest.mark.parametrize("fmt", WALK_FORMATS + ["protobuf"])
@pytest.mark.parametrize(
    "make, message",
    [(lambda f: grows(f, "a"), SIZE), (lambda f: grows(f, "b"), SIZE), (swaps_keys, KEYS)],
    ids=["grows-first", "grows-last", "swaps-keys"],
)
def test_dictionary_changed_during_walk_is_an_internal_failure(serde, fmt, make, message):
    before = MetricsCollector().serialization_time_ns
    with pytest.raises(BaseException) as info:
        serde.serialize(make(fmt), fmt)
    assert type(info.value).__name__ == "InternalFailure"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == message
    assert MetricsCollector().serialization_time_ns == before


# ---------------------------------------------------------------------------------------
# Protocol Buffers


def pb(value):
    return json_format.ParseDict(value, struct_pb2.Value()).SerializeToString(deterministic=True)


PROTOBUF = [
    (None, None),
    (True, True),
    (False, False),
    ("", ""),
    ("é", "é"),
    ({}, {}),
    ([], []),
    ({"a": 1}, {"a": 1}),
    ({"b": 1, "a": [True, None]}, {"a": [True, None], "b": 1}),
    (1, 1.0),
    (-5, -5.0),
    (2**63, 9.223372036854776e18),
    (2**64 + 1, 1.8446744073709552e19),
    (10**400, None),
    (float("nan"), None),
    (float("inf"), None),
    (1.5, 1.5),
    (b"ab", None),
    (decimal.Decimal("1.5"), 1.5),
    (datetime.date(2024, 1, 2), None),
    (uuid.UUID(int=0), None),
    ({1, 2}, None),
    (WithToDict(), None),
    (Attrs(), None),
    (Idx(), 7.0),
    (Level.HIGH, 3.0),
    (Color.RED, "red"),
    (StrSub("s"), "s"),
    ((1, "a"), [1.0, "a"]),
    (DictSub(k=ListSub([1])), {"k": [1.0]}),
]


@pytest.mark.parametrize("obj, expected", PROTOBUF, ids=[short_id(o) for o, _ in PROTOBUF])
def test_protobuf_values(serde, obj, expected):
    out = serde.serialize(obj, "protobuf")
    assert out == pb(expected)
    assert struct_pb2.Value.FromString(out) == json_format.ParseDict(expected, struct_pb2.Value())
    assert serde.deserialize(out, "protobuf") == expected


@pytest.mark.parametrize(
    "obj, hex_bytes",
    [
        (None, "0800"),
        (b"ab", "0800"),
        (False, "2000"),
        (0.0, "110000000000000000"),
        ("", "1a00"),
        ({}, "2a00"),
        ([], "3200"),
        ({"a": 1}, "2a100a0e0a0161120911000000000000f03f"),
        ({"": 1}, "2a0d0a0b120911000000000000f03f"),
    ],
)
def test_protobuf_layout(serde, obj, hex_bytes):
    out = serde.serialize(obj, "protobuf")
    assert out.hex() == hex_bytes
    assert json_format.MessageToDict(struct_pb2.Value.FromString(out)) == (
        None if obj == b"ab" else json.loads(json.dumps(obj))
    )


def test_protobuf_round_trip_turns_integers_into_floats(serde):
    assert serde.deserialize(serde.serialize(1, "protobuf"), "protobuf") == 1.0
    assert type(serde.deserialize(serde.serialize(1, "protobuf"), "protobuf")) is float


def test_protobuf_list_read_by_index_up_to_its_current_length(serde):
    items = make_shrinking("__index__")
    assert serde.deserialize(serde.serialize(items, "protobuf"), "protobuf") == [0.0, 1.0]


@pytest.mark.parametrize(
    "obj, error, message",
    [
        ({1: "a"}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"a": {None: 1}}, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
        ("\udc80", UnicodeEncodeError, SURROGATE.split(": ", 1)[1]),
        (self_list(), RecursionError, DEPTH),
        (self_dict(), RecursionError, DEPTH),
        (nest(1025), RecursionError, DEPTH),
    ],
    ids=["int-key", "none-key", "surrogate", "self-list", "self-dict", "too-deep"],
)
def test_protobuf_conversion_errors_pass_unchanged(serde, obj, error, message):
    for method in (serde.serialize, serde.serialize_to_buffer):
        with pytest.raises(error) as info:
            method(obj, "protobuf")
        assert type(info.value) is error
        assert str(info.value) == message


def test_protobuf_nesting_limit_is_exact(serde):
    out = serde.serialize(nest(1024), "protobuf")
    assert out.startswith(b"\x32") and out.endswith(b"\x32\x00")  # innermost: empty list


# ---------------------------------------------------------------------------------------
# Decoding


DECODED = {
    "b": [1, -2, 2**64 - 1, -(2**63), 1.5, "é\n", None, True, False, {}],
    "a": {"x": [], "": 0.25},
}


@pytest.mark.parametrize(
    "fmt, encode",
    [
        ("json", lambda v: json.dumps(v).encode()),
        ("json", lambda v: json.dumps(v, indent=2, ensure_ascii=True).encode() + b" \r\n\t"),
        ("msgpack", msgpack.packb),
        ("msgpack", lambda v: msgpack.packb(v) + b"\xc0 trailing"),
        ("cbor", cbor2.dumps),
        ("cbor", lambda v: cbor2.dumps(v, canonical=True)),
    ],
)
def test_deserialize_reads_independent_encoders(serde, fmt, encode):
    back = serde.deserialize(encode(DECODED), fmt)
    assert back == DECODED
    assert list(back) == ["a", "b"]
    assert [type(v) for v in back["b"]] == [type(v) for v in DECODED["b"]]


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
def test_deserialize_many_distinct_and_repeated_keys(serde, fmt):
    # Keys are shared within a call: equal texts only, whatever their hashes collide with.
    records = [{f"k{i}": i, "same": [i], "é" * (i % 3): 0, "x" * 40: None} for i in range(3000)]
    encode = {"json": lambda v: json.dumps(v).encode(), "msgpack": msgpack.packb,
              "cbor": cbor2.dumps}[fmt]
    assert serde.deserialize(encode(records), fmt) == records


@pytest.mark.parametrize("text, value", [
    (b"0e880", 0.0),  # zero, whatever the exponent
    (b"-0.0e999", -0.0),
    (b"1e-400", 0.0),
    (b"-9223372036854775808", -(2**63)),
    (b"18446744073709551615", 2**64 - 1),
    (b"18446744073709551616", 1.8446744073709552e19),
    (b"-0", 0),
    (b"1.7976931348623157e308", 1.7976931348623157e308),
])
def test_json_numbers_at_the_edges(serde, text, value):
    decoded = serde.deserialize(text)
    assert decoded == value and type(decoded) is type(value)
    assert str(decoded) == str(value)  # the sign of zero too


@pytest.mark.parametrize("fmt", ["json", "msgpack", "cbor"])
def test_records_with_the_same_keys_in_other_orders_are_each_sorted(serde, fmt):
    # Key order as read, with a repeated key now and then: each dict is sorted on its own
    # and keeps the last value of a repeated key.
    # Several calls: what one call learnt about an order must not mislead the next.
    names = ["id", "name", "email", "a", "zz", "é", "x" * 70]
    for seed in range(3):
        rnd = random.Random(seed)
        texts = []
        for i in range(400):
            keys = rnd.sample(names, rnd.randint(1, len(names)))
            if i % 7 == 0:
                keys.append(keys[0])
            texts.append("{" + ",".join(f'"{k}":{n}' for n, k in enumerate(keys)) + "}")
        document = ("[" + ",".join(texts) + "]").encode()
        expected = json.loads(document)
        if fmt != "json":
            document = {"msgpack": msgpack.packb, "cbor": cbor2.dumps}[fmt](expected)
        got = serde.deserialize(document, fmt)
        assert [list(d.items()) for d in got] == [sorted(d.items()) for d in expected]


def test_deserialize_reads_protobuf_from_its_library(serde):
    value = {"b": [1.5, "s", None, True], "a": {"x": []}}
    data = json_format.ParseDict(value, struct_pb2.Value()).SerializeToString()
    assert serde.deserialize(data, "protobuf") == value


@pytest.mark.parametrize("fmt", ["msgpack", "cbor"])
def test_non_finite_floats_decode_as_none(serde, fmt):
    encode = msgpack.packb if fmt == "msgpack" else cbor2.dumps
    assert serde.deserialize(encode([float("nan"), float("inf"), 1.0]), fmt) == [None, None, 1.0]


@pytest.mark.parametrize(
    "data, fmt",
    [
        (b"", "json"),
        (b"{", "json"),
        (b"[1, 2] x", "json"),
        (b"\xc1", "msgpack"),
        (b"\xc4\x01\x00", "msgpack"),
        (b"\x81\x01\x02", "msgpack"),
        (b"\x81\xa1a", "msgpack"),
        (b"\x41\x00", "cbor"),
        (b"\xa1\x01\x02", "cbor"),
        (b"\x1a\x05ab", "protobuf"),
    ],
)
def test_undecodable_input(serde, data, fmt):
    with pytest.raises(RuntimeError) as info:
        serde.deserialize(data, fmt)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Deserialization failed"


@pytest.mark.parametrize(
    "data, fmt, note",
    [
        (b'{"a": x}', "json", "expected value at line 1 column 7"),
        (b"[1,\n  ]", "json", "expected value at line 2 column 3"),
        (b'"\xc3\xa9\xff"', "json", "invalid UTF-8 at line 1 column 3"),
        (b"[" * 128, "json", "recursion limit exceeded at line 1 column 128"),
        (b"\xc1", "msgpack", "invalid type byte at byte 0"),
        (b"\x92\x01", "msgpack", "unexpected end of data at byte 2"),
        (b"\x81\x01\x02", "msgpack", "object key is not a string at byte 1"),
        (b"\x91\xc4\x01\x00", "msgpack", "binary data is not supported at byte 1"),
        (b"\x91\xd4\x01\x00", "msgpack", "extension types are not supported at byte 1"),
        (b"\x91\xa1\xff", "msgpack", "invalid UTF-8 in string at byte 1"),
        (b"\x91" * 1025, "msgpack", "nesting too deep at byte 1024"),
        (b"\xa1\x01\x02", "cbor", "object key is not a string at byte 1"),
        (b"\x82\x01\xff", "cbor", "unexpected break at byte 2"),
        (b"\x41\x00", "cbor", "binary data is not supported at byte 0"),
        (b"\x3b\xff\xff\xff\xff\xff\xff\xff\xff", "cbor", "integer out of range at byte 0"),
        (b"\x1a\x05ab", "protobuf", "invalid google.protobuf.Value at byte 0"),
        (b"\x2a\x05\x0a\x03\x0a\x01\xff", "protobuf", "invalid UTF-8 in string at byte 6"),
    ],
)
def test_undecodable_input_says_why_in_a_note(serde, data, fmt, note):
    with pytest.raises(RuntimeError, match="^Deserialization failed$") as info:
        serde.deserialize(data, fmt)
    assert info.value.__notes__ == [note]


def test_empty_protobuf_is_none(serde):
    assert serde.deserialize(b"", "protobuf") is None


def test_bytes_subclass_is_accepted(serde):
    class Raw(bytes):
        pass

    assert serde.deserialize(Raw(b"[1]")) == [1]
    assert serde.serialize_msgpack(Raw(b"[1]")) == b"\x91\x01"
    assert serde.deserialize_msgpack(Raw(b"\x91\x01")) == b"[1]"


# ---------------------------------------------------------------------------------------
# JSON <-> MessagePack conveniences


def test_serialize_msgpack(serde):
    assert serde.serialize_msgpack(b'{"a": 1}') == bytes.fromhex("81 a1 61 01")
    doc = {"z": [1, -1, 2**64 - 1, -(2**63), 0.5, "é", None, False], "a": {}}
    out = serde.serialize_msgpack(json.dumps(doc).encode())
    assert msgpack.unpackb(out) == doc
    assert list(msgpack.unpackb(out)) == ["a", "z"]


def test_deserialize_msgpack(serde):
    data = bytes([0x82, 0xA1, 0x62, 0x01, 0xA1, 0x61, 0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0])
    assert serde.deserialize_msgpack(data) == b'{"a":1.0,"b":1}'
    doc = {"b": ["q\"\\\n\x01é", None, True, -3, 1e16, 2.0], "a": []}
    out = serde.deserialize_msgpack(msgpack.packb(doc))
    assert json.loads(out) == doc
    assert out.startswith(b'{"a":[],"b":["q') and out.endswith(b",null,true,-3,1e+16,2.0]}")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.serialize_msgpack(b""), "JSON parse error: expected value at line 1 column 1"),
        (lambda s: s.serialize_msgpack(b"nope"), None),
        (lambda s: s.serialize_msgpack(b'{"a": 1} x'), None),
        (lambda s: s.deserialize_msgpack(b"\xc4\x01\x00"), "MessagePack deserialization failed"),
        (lambda s: s.deserialize_msgpack(b""), "MessagePack deserialization failed"),
        (lambda s: s.deserialize_msgpack(b"\x81\x01\x02"), "MessagePack deserialization failed"),
    ],
)
def test_convenience_failures(serde, call, message):
    with pytest.raises(RuntimeError) as info:
        call(serde)
    assert type(info.value) is RuntimeError
    if message is None:
        assert str(info.value).startswith("JSON parse error: ")
        assert " line 1 column " in str(info.value)
    else:
        assert str(info.value) == message


# ---------------------------------------------------------------------------------------
# Arguments, formats and the class surface


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.serialize(1, None), "argument 'format'"),
        (lambda s: s.serialize(1, format=b"json"), "argument 'format'"),
        (lambda s: s.serialize_to_buffer(1, 3), "argument 'format'"),
        (lambda s: s.deserialize(b"1", None), "argument 'format'"),
        (lambda s: s.deserialize(bytearray(b"1")), "argument 'data'"),
        (lambda s: s.deserialize(memoryview(b"1")), "argument 'data'"),
        (lambda s: s.deserialize("1"), "argument 'data'"),
        (lambda s: s.deserialize(bytearray(b"1"), None), "argument 'data'"),
        (lambda s: s.serialize_msgpack("{}"), "argument 'data'"),
        (lambda s: s.deserialize_msgpack(bytearray(b"\xc0")), "argument 'data'"),
        (lambda s: s.serialize(), "missing required argument 'data'"),
        (lambda s: s.serialize(1, "json", 2), "at most 2 positional arguments"),
        (lambda s: s.serialize(1, fmt="json"), "unexpected keyword argument 'fmt'"),
        (lambda s: s.serialize(1, data=1), "multiple values for argument 'data'"),
        (lambda s: s.get_type_name(), "missing required argument 'obj'"),
        (lambda s: NativeSerde(1), None),
        (lambda s: NativeSerde(x=1), "unexpected keyword argument 'x'"),
    ],
)
def test_argument_errors(serde, call, text):
    with pytest.raises(TypeError) as info:
        call(serde)
    if text:
        assert text in str(info.value)


def test_argument_type_error_text(serde):
    with pytest.raises(TypeError) as info:
        serde.deserialize(bytearray(b"1"))
    assert str(info.value) == "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"


PB_ONE = bytes.fromhex("320b0a09") + b"\x11" + struct.pack("<d", 1.0)
BY_FORMAT = {"json": b"[1]", "msgpack": b"\x91\x01", "cbor": b"\x81\x01", "protobuf": PB_ONE}


@pytest.mark.parametrize(
    "name, fmt",
    [
        ("json", "json"),
        ("JSON", "json"),
        (" application/json ", "json"),
        ("text/json", "json"),
        ("cbor+json", "json"),
        ("xml", "json"),
        ("yaml", "json"),
        ("", "json"),
        ("MsgPack", "msgpack"),
        ("messagepack", "msgpack"),
        ("application/vnd.msgpack", "msgpack"),
        ("CBOR", "cbor"),
        ("application/cbor", "cbor"),
        ("proto", "protobuf"),
        ("Protobuf", "protobuf"),
        ("application/x-protobuf", "protobuf"),
    ],
)
def test_format_names(serde, name, fmt):
    assert serde.serialize([1], name) == BY_FORMAT[fmt]
    assert serde.serialize(data=[1], format=name) == BY_FORMAT[fmt]
    assert serde.deserialize(BY_FORMAT[fmt], format=name) == ([1.0] if fmt == "protobuf" else [1])


def test_default_format_is_json(serde):
    assert serde.serialize({"a": (1,)}) == b'{"a":[1]}'
    assert serde.deserialize(data=b'{"a":[1]}') == {"a": [1]}


class Renamed:
    pass


Renamed.__name__ = "OtherName"


@pytest.mark.parametrize(
    "obj, name",
    [
        (1.5, "float"),
        (None, "NoneType"),
        (NativeSerde(), "NativeSerde"),
        (Runtime(), "Runtime"),
        (Outer.Inner(), "Inner"),
        (Renamed(), "OtherName"),
        (datetime.date(2024, 1, 2), "date"),
    ],
)
def test_get_type_name(serde, obj, name):
    assert serde.get_type_name(obj) == name
    assert serde.get_type_name(obj=obj) == name


def test_signatures_and_docstrings():
    assert str(inspect.signature(NativeSerde)) == "()"
    assert NativeSerde.__doc__ in (None, "")
    assert NativeSerde.__module__ == "quarn._quarn_engine"
    signatures = {
        "serialize_to_buffer": "(self, /, data, format='json')",
        "serialize": "(self, /, data, format='json')",
        "deserialize": "(self, /, data, format='json')",
        "serialize_msgpack": "(self, /, data)",
        "deserialize_msgpack": "(self, /, data)",
        "get_type_name": "(self, /, obj)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(NativeSerde, name))) == text
    assert NativeSerde.serialize_to_buffer.__doc__ == (
        "Serialize a Python object to a zero-copy QuarnBuffer."
    )
    assert NativeSerde.serialize_msgpack.__doc__ == (
        "Convenience: serialize a JSON byte string to Msgpack bytes."
    )
    assert NativeSerde.deserialize_msgpack.__doc__ == (
        "Convenience: deserialize Msgpack bytes and return JSON bytes."
    )
    serialize_doc = NativeSerde.serialize.__doc__
    assert serialize_doc.startswith("Serialize a Python object to bytes in the given format.")
    assert "one pass" in serialize_doc and "without an intermediate value tree" in serialize_doc
    deserialize_doc = NativeSerde.deserialize.__doc__
    assert deserialize_doc.startswith("Deserialize bytes back to a native Python object.")
    assert "without re-encoding to a JSON string" in deserialize_doc
    assert NativeSerde.get_type_name.__doc__ in (None, "")
    assert inspect.isgetsetdescriptor(NativeSerde.pool_size)
    with pytest.raises(AttributeError):
        NativeSerde().pool_size = 1


# ---------------------------------------------------------------------------------------
# Pool and serialization-time accounting


def test_pool_size_counts_returned_buffers():
    serde = NativeSerde()
    assert serde.pool_size == 0
    serde.deserialize(b"[1]")
    assert serde.pool_size == 0
    serde.serialize({"a": 1})
    assert serde.pool_size == 1
    serde.serialize("x" * 100000, "cbor")  # reuses the same buffer, grown
    assert serde.pool_size == 1
    with pytest.raises(RuntimeError):
        serde.serialize(self_list())
    assert serde.pool_size == 1
    # A failed walk gives its buffer back; the Protobuf conversion fails before taking one.
    failed = NativeSerde()
    with pytest.raises(RuntimeError):
        failed.serialize({1: 2}, "cbor")
    assert failed.pool_size == 1
    failed = NativeSerde()
    with pytest.raises(TypeError):
        failed.serialize({1: 2}, "protobuf")
    assert failed.pool_size == 0
    fresh = NativeSerde()
    fresh.serialize([1], "protobuf")
    assert fresh.pool_size == 1
    fresh = NativeSerde()
    fresh.serialize_msgpack(b"[1]")
    assert fresh.pool_size == 1


def test_serialization_time_grows_only_on_success(serde):
    collector = MetricsCollector()
    for fmt in WALK_FORMATS + ["protobuf"]:
        for method in (serde.serialize, serde.serialize_to_buffer):
            before = collector.serialization_time_ns
            method({"a": [1, 2.5]}, fmt)
            assert collector.serialization_time_ns > before
    failures = [
        lambda: serde.serialize(ToDictRaises(ValueError("bad"))),
        lambda: serde.serialize(self_list(), "cbor"),
        lambda: serde.serialize({1: 2}, "protobuf"),
        lambda: serde.serialize(1, None),
        lambda: serde.serialize_to_buffer(ToDictRaises(ValueError("bad")), "msgpack"),
        lambda: serde.serialize_to_buffer({1: 2}, "protobuf"),
    ]
    for fail in failures:
        before = collector.serialization_time_ns
        with pytest.raises(Exception):
            fail()
        assert collector.serialization_time_ns == before
    # Decoding is not serialization.
    before = collector.serialization_time_ns
    serde.deserialize(b"[1]")
    serde.serialize_msgpack(b"[1]")
    assert collector.serialization_time_ns == before
