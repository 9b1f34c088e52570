import ctypes
import gc
import hashlib
import inspect
import io
import sys

import cbor2
import msgpack
import pytest
from google.protobuf import struct_pb2

from quarn._quarn_engine import NativeSerde, QuarnBuffer

FORMATS = ["json", "msgpack", "cbor", "protobuf"]
VALUE = {"b": [1, 2.5, None, True, "é"], "a": {"x": -7}}

PyBUF_SIMPLE = 0
PyBUF_WRITABLE = 0x0001

# The buffer protocol called directly, as native consumers do.
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.c_void_p]
_release_buffer.restype = None


@pytest.fixture
def serde():
    return NativeSerde()


@pytest.mark.parametrize("fmt", FORMATS)
def test_bytes_equal_serialize_output(serde, fmt):
    buf = serde.serialize_to_buffer(VALUE, fmt)
    assert type(buf) is QuarnBuffer
    expected = serde.serialize(VALUE, fmt)
    assert bytes(buf) == expected
    assert buf.to_bytes() == expected
    assert buf.to_memoryview().tobytes() == expected


def test_output_decodes_with_independent_decoders(serde):
    expected = {"b": [1, 2.5, None, True, "é"], "a": {"x": -7}}
    assert msgpack.unpackb(serde.serialize_to_buffer(VALUE, "msgpack")) == expected
    assert cbor2.loads(bytes(serde.serialize_to_buffer(VALUE, "cbor"))) == expected
    message = struct_pb2.Value.FromString(bytes(serde.serialize_to_buffer(VALUE, "protobuf")))
    assert message.struct_value.fields["a"].struct_value.fields["x"].number_value == -7.0


def test_to_bytes_copies_every_time(serde):
    buf = serde.serialize_to_buffer([1, "two"])
    first, second = buf.to_bytes(), buf.to_bytes()
    assert first == second == b'[1,"two"]'
    assert type(first) is bytes and first is not second
    assert bytes(buf) == b'[1,"two"]'


def test_memoryview_is_read_only_bytes(serde):
    buf = serde.serialize_to_buffer({"k": "v"}, "msgpack")
    for view in (buf.to_memoryview(), memoryview(buf)):
        assert view.readonly
        assert view.format == "B"
        assert view.itemsize == 1
        assert view.ndim == 1
        assert view.shape == (len(b"\x81\xa1k\xa1v"),)
        assert view.c_contiguous
        assert view.obj is buf
        assert view.tobytes() == b"\x81\xa1k\xa1v"
        with pytest.raises(TypeError, match="cannot modify read-only memory"):
            view[0] = 0
    assert bytes(buf) == b"\x81\xa1k\xa1v"


def test_read_only_consumers_take_it_directly(serde):
    buf = serde.serialize_to_buffer("payload", "cbor")
    sink = io.BytesIO()
    assert sink.write(buf) == len(b"\x67payload")
    assert sink.getvalue() == b"\x67payload"
    assert hashlib.sha256(buf).digest() == hashlib.sha256(b"\x67payload").digest()
    assert b"".join([buf, buf]) == b"\x67payload" * 2


def test_buffer_requests_at_the_protocol_level(serde):
    buf = serde.serialize_to_buffer([1])
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    refs = sys.getrefcount(buf)
    assert _get_buffer(buf, ctypes.addressof(view), PyBUF_SIMPLE) == 0
    assert sys.getrefcount(buf) == refs + 1  # the view owns a reference
    _release_buffer(ctypes.addressof(view))
    assert sys.getrefcount(buf) == refs
    with pytest.raises(BufferError, match=r"^Object is not writable\.$"):
        _get_buffer(buf, ctypes.addressof(view), PyBUF_WRITABLE)
    with pytest.raises(BufferError, match="^View is null$"):
        _get_buffer(buf, None, PyBUF_SIMPLE)
    assert sys.getrefcount(buf) == refs
    assert bytes(buf) == b"[1]"


def test_writable_consumers_are_refused(serde):
    buf = serde.serialize_to_buffer([1])
    # The interpreter reports the refused writable request as a TypeError here.
    with pytest.raises(TypeError, match="read-write bytes-like object"):
        io.BytesIO(b"xyz").readinto(buf)
    assert bytes(buf) == b"[1]"


def test_no_constructor():
    with pytest.raises(TypeError) as info:
        QuarnBuffer()
    assert str(info.value) == "No constructor defined for QuarnBuffer"
    with pytest.raises(TypeError):
        QuarnBuffer(b"x")
    assert QuarnBuffer.__module__ == "quarn._quarn_engine"
    assert QuarnBuffer.__name__ == "QuarnBuffer"
    with pytest.raises(TypeError):
        type("Sub", (QuarnBuffer,), {})


def test_decoding_methods_want_bytes(serde):
    buf = serde.serialize_to_buffer({"a": [1]})
    for call in (serde.deserialize, serde.serialize_msgpack):
        with pytest.raises(TypeError, match="argument 'data'"):
            call(buf)
    with pytest.raises(TypeError, match="argument 'data'"):
        serde.deserialize_msgpack(serde.serialize_to_buffer(1, "msgpack"))
    assert serde.deserialize(buf.to_bytes()) == {"a": [1]}


def test_signatures():
    assert str(inspect.signature(QuarnBuffer.to_bytes)) == "(self, /)"
    assert str(inspect.signature(QuarnBuffer.to_memoryview)) == "(self, /)"
    assert QuarnBuffer.__doc__ is None


# ---------------------------------------------------------------------------------------
# Pool accounting


def test_live_buffer_stays_on_loan():
    serde = NativeSerde()
    buf = serde.serialize_to_buffer([1])
    assert serde.pool_size == 0
    del buf
    assert serde.pool_size == 1
    a = serde.serialize_to_buffer([1])
    b = serde.serialize_to_buffer([2])
    assert serde.pool_size == 0
    del a, b
    assert serde.pool_size == 2


def test_protobuf_returns_the_unused_first_buffer():
    serde = NativeSerde()
    buf = serde.serialize_to_buffer([1], "protobuf")
    assert serde.pool_size == 1
    del buf
    assert serde.pool_size == 2


def test_memoryview_keeps_the_bytes_alive():
    serde = NativeSerde()
    buf = serde.serialize_to_buffer({"keep": "me"})
    view = buf.to_memoryview()
    del buf
    gc.collect()
    assert serde.pool_size == 0
    # New outputs cannot land in the viewed buffer.
    for i in range(5):
        serde.serialize({"other": i})
    assert view.tobytes() == b'{"keep":"me"}'
    before = serde.pool_size
    view.release()
    assert serde.pool_size == before + 1


def test_buffer_outlives_its_serde():
    buf = NativeSerde().serialize_to_buffer({"x": 1}, "cbor")
    gc.collect()
    assert bytes(buf) == bytes.fromhex("a1 61 78 01")


@pytest.mark.parametrize(
    "data, fmt, error, message",
    [
        ({1: 2}, "json", RuntimeError, None),
        ({1: 2}, "protobuf", TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_failures_return_the_buffer(data, fmt, error, message):
    serde = NativeSerde()
    with pytest.raises(error) as info:
        serde.serialize_to_buffer(data, fmt)
    if message is None:
        with pytest.raises(error) as again:
            serde.serialize(data, fmt)
        assert str(info.value) == str(again.value)
    else:
        assert str(info.value) == message
    assert serde.pool_size == 1
