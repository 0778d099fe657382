"""The report service's tagged binary encoding, written for the collector on its own.

A field is a head and a value. Head: one byte (tag << 4 | type) for tags below 15, else two
bytes (0xF0 | type, tag). Types: 0/1/2/3 big-endian integers of 1/2/4/8 bytes, 4/5 floats,
6 string with a 1-byte length, 7 string with a 4-byte length, 8 map (count at tag 0, then
key at tag 0 and value at tag 1 per entry), 9 list (count, elements at tag 0), 10/11 struct
begin/end, 12 zero, 13 byte list (0x00, count at tag 0, bytes). Integers are written in the
narrowest form. A record is its fields in ascending tag order.
"""

import struct


class DecodeError(Exception):
    pass


# ---------------------------------------------------------------- writing

def head(type_, tag):
    if tag < 15:
        return bytes([(tag << 4) | type_])
    return bytes([0xF0 | type_, tag])


def int_field(tag, value):
    if value == 0:
        return head(12, tag)
    if -128 <= value <= 127:
        return head(0, tag) + struct.pack(">b", value)
    if -32768 <= value <= 32767:
        return head(1, tag) + struct.pack(">h", value)
    if -(2 ** 31) <= value < 2 ** 31:
        return head(2, tag) + struct.pack(">i", value)
    return head(3, tag) + struct.pack(">q", value)


def str_field(tag, value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    if len(value) < 256:
        return head(6, tag) + bytes([len(value)]) + value
    return head(7, tag) + struct.pack(">I", len(value)) + value


def bytes_field(tag, value):
    return head(13, tag) + b"\x00" + int_field(0, len(value)) + value


def map_field(tag, pairs, value_writer=str_field):
    out = head(8, tag) + int_field(0, len(pairs))
    for k, v in pairs:
        out += str_field(0, k) + value_writer(1, v)
    return out


def struct_field(tag, inner):
    return head(10, tag) + inner + head(11, 0)


def list_of_structs(tag, inners):
    out = head(9, tag) + int_field(0, len(inners))
    for inner in inners:
        out += struct_field(0, inner)
    return out


# ---------------------------------------------------------------- reading

class Reader:
    """Reads one record's fields in ascending tag order from a bytes object."""

    INT_SIZES = {0: 1, 1: 2, 2: 4, 3: 8}

    def __init__(self, data, depth=0):
        self.data = bytes(data)
        self.pos = 0
        self.depth = depth

    def _need(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise DecodeError("truncated at %d (need %d of %d)" % (self.pos, n, len(self.data)))

    def _take(self, n):
        self._need(n)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def peek_head(self):
        self._need(1)
        b = self.data[self.pos]
        type_, tag, size = b & 0x0F, b >> 4, 1
        if tag == 15:
            self._need(2)
            tag, size = self.data[self.pos + 1], 2
        return type_, tag, size

    def read_head(self):
        type_, tag, size = self.peek_head()
        self.pos += size
        return type_, tag

    def at_end(self):
        return self.pos >= len(self.data)

    def _int_value(self, type_):
        if type_ == 12:
            return 0
        if type_ not in self.INT_SIZES:
            raise DecodeError("not an integer type: %d" % type_)
        n = self.INT_SIZES[type_]
        return int.from_bytes(self._take(n), "big", signed=True)

    def _count(self):
        type_, tag = self.read_head()
        if tag != 0:
            raise DecodeError("count not at tag 0")
        n = self._int_value(type_)
        if n < 0:
            raise DecodeError("negative count %d" % n)
        return n

    def skip_value(self, type_):
        if self.depth > 64:
            raise DecodeError("nesting too deep")
        if type_ in (0, 1, 2, 3):
            self._take(self.INT_SIZES[type_])
        elif type_ == 4:
            self._take(4)
        elif type_ == 5:
            self._take(8)
        elif type_ == 6:
            self._take(self._take(1)[0])
        elif type_ == 7:
            self._take(struct.unpack(">I", self._take(4))[0])
        elif type_ in (8, 9):
            n = self._count()
            self.depth += 1
            for _ in range(2 * n if type_ == 8 else n):
                t, _tag = self.read_head()
                self.skip_value(t)
            self.depth -= 1
        elif type_ == 10:
            self.depth += 1
            while True:
                t, _tag = self.read_head()
                if t == 11:
                    break
                self.skip_value(t)
            self.depth -= 1
        elif type_ in (11, 12):
            pass
        elif type_ == 13:
            t, _tag = self.read_head()
            if t != 0:
                raise DecodeError("byte list element type %d" % t)
            self._take(self._count())
        else:
            raise DecodeError("unknown type %d" % type_)

    def find(self, tag, required=True):
        """Positions after the head of field `tag` and returns its type, or None."""
        while not self.at_end():
            type_, t, size = self.peek_head()
            if type_ == 11 or t > tag:
                break
            self.pos += size
            if t == tag:
                return type_
            self.skip_value(type_)
        if required:
            raise DecodeError("field %d missing" % tag)
        return None

    def int(self, tag, required=True, default=0):
        type_ = self.find(tag, required)
        return default if type_ is None else self._int_value(type_)

    def string(self, tag, required=True, default=b""):
        type_ = self.find(tag, required)
        if type_ is None:
            return default
        if type_ == 6:
            return self._take(self._take(1)[0])
        if type_ == 7:
            n = struct.unpack(">I", self._take(4))[0]
            if n > 104857600:
                raise DecodeError("string too long")
            return self._take(n)
        raise DecodeError("field %d is type %d, not a string" % (tag, type_))

    def byte_list(self, tag, required=True):
        type_ = self.find(tag, required)
        if type_ is None:
            return b""
        if type_ != 13:
            raise DecodeError("field %d is type %d, not a byte list" % (tag, type_))
        t, _tag = self.read_head()
        if t != 0:
            raise DecodeError("byte list element type %d" % t)
        return self._take(self._count())

    def _value(self, type_):
        """Decodes a string or byte-list value whose head was read."""
        if type_ == 6:
            return self._take(self._take(1)[0])
        if type_ == 7:
            return self._take(struct.unpack(">I", self._take(4))[0])
        if type_ == 13:
            t, _tag = self.read_head()
            if t != 0:
                raise DecodeError("byte list element type %d" % t)
            return self._take(self._count())
        raise DecodeError("map value type %d" % type_)

    def string_map(self, tag, required=True):
        """Entries as a list of (key bytes, value bytes), in wire order."""
        type_ = self.find(tag, required)
        if type_ is None:
            return []
        if type_ != 8:
            raise DecodeError("field %d is type %d, not a map" % (tag, type_))
        out = []
        for _ in range(self._count()):
            kt, ktag = self.read_head()
            if ktag != 0:
                raise DecodeError("map key not at tag 0")
            k = self._value(kt)
            vt, vtag = self.read_head()
            if vtag != 1:
                raise DecodeError("map value not at tag 1")
            out.append((k, self._value(vt)))
        return out

    def struct_list(self, tag, required=True):
        """Inner bytes of each struct element."""
        type_ = self.find(tag, required)
        if type_ is None:
            return []
        if type_ != 9:
            raise DecodeError("field %d is type %d, not a list" % (tag, type_))
        out = []
        for _ in range(self._count()):
            t, _tag = self.read_head()
            if t != 10:
                raise DecodeError("list element type %d, not a struct" % t)
            out.append(self._struct_body())
        return out

    def struct(self, tag, required=True):
        type_ = self.find(tag, required)
        if type_ is None:
            return None
        if type_ != 10:
            raise DecodeError("field %d is type %d, not a struct" % (tag, type_))
        return self._struct_body()

    def _struct_body(self):
        start = self.pos
        depth = 1
        while True:
            t, _tag = self.read_head()
            if t == 10:
                depth += 1
            elif t == 11:
                depth -= 1
                if depth == 0:
                    return self.data[start:self.pos - 1]
            else:
                self.skip_value(t)
