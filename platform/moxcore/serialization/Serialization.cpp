/*
 * Reads JSON text into a tree of shared boost::any values, writes such trees back as text, and
 * builds, searches and compares them. For reading, JSONParse drives Boost.JSON's parser, whose
 * events reach ModelHandler; a stack of frames there tells Insert which container takes the next
 * value. For writing, Writer walks the tree recursively and appends to a string through its own
 * cursor, which its destructor trims. Children are held by shared pointer, so a value added to or
 * fetched from a container is the same value its other holders see.
 */
#include "moxcore/serialization/Serialization.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <boost/make_shared.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "moxcore/utility/UTF.h"

namespace moxcore::serialization {

namespace {

// The any stores the decayed argument type, so the static type passed here picks the kind. A plain
// int would become a kind that KindOf reports as kOther and Writer writes as null; integers must
// be int64_t or uint64_t by this point.
template <class T>
VariantPtr Make(T&& v) {
  return boost::make_shared<boost::any>(std::forward<T>(v));
}

// Returns a reference to avoid a reference count change when value is set. The caller supplies
// holder, so a null made here lives as long as the reference is used.
const VariantPtr& OrNull(const VariantPtr& value, VariantPtr& holder) {
  if (value) return value;
  holder = MakeNull();
  return holder;
}

// Builds the model straight from parser events, so no intermediate tree is made.
class ModelHandler {
 public:
  // The parser requires these four limits from its handler. At the largest size_t they restrict
  // nothing, which leaves nesting depth as the limit JSONParse sets.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::json::error_code;
  using sv_t = boost::json::string_view;

  ModelHandler() {
    mStack.reserve(16);
    mScratch.reserve(32);
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }

  // Elements collect in a shared scratch list and the array is made at its end
  // with its exact size, so no array grows while it is read.
  bool on_array_begin(ec_t&) {
    mStack.push_back(Frame{nullptr, mScratch.size(), {}});
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    std::size_t start = mStack.back().scratchStart;
    // Popped before Insert, so the array goes to its parent and not into itself.
    mStack.pop_back();
    // The tail of mScratch from start on belongs to this array. For [1,[2,3]] the outer array
    // starts at 0 and the inner at 1; the inner end takes slots 1 and 2, erases them, and Insert
    // then puts the inner array in slot 1. Erasing must come before Insert, or the new array would
    // land behind the moved-from slots.
    auto first = mScratch.begin() + static_cast<std::ptrdiff_t>(start);
    VariantPtr p =
        Make(Array(std::make_move_iterator(first), std::make_move_iterator(mScratch.end())));
    mScratch.erase(first, mScratch.end());
    Insert(std::move(p));
    return true;
  }
  bool on_object_begin(ec_t&) {
    VariantPtr p = Make(Object{});
    // Stays valid although p is moved below and may move again within mScratch: the any keeps its
    // content on the heap, and only the pointer to the any moves.
    Object* object = boost::unsafe_any_cast<Object>(p.get());
    // An object joins its parent before its members arrive, unlike an array. It must go in before
    // its own frame is pushed, since Insert targets the top frame.
    Insert(std::move(p));
    mStack.push_back(Frame{object, 0, {}});
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    mStack.pop_back();
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    mText.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    // Empty means that no earlier part holds text, so s is the whole string and can be stored
    // without passing through mText.
    if (mText.empty()) {
      Insert(Make(std::string(s.data(), s.size())));
    } else {
      mText.append(s.data(), s.size());
      Insert(Make(std::move(mText)));
      // A moved-from string has unspecified content, and leftovers would be put before the next
      // string that comes in parts.
      mText.clear();
    }
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    mStack.back().key.append(s.data(), s.size());
    return true;
  }
  // The key waits in its own object's frame until the value is complete. In {"a":[{"b":1}]} the
  // outer frame keeps "a" while the array and the inner object use frames of their own.
  bool on_key(sv_t s, std::size_t, ec_t&) {
    mStack.back().key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    mNumber.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv_t, ec_t&) {
    mNumber.clear();
    Insert(Make(i));
    return true;
  }
  // Boost.JSON reports an integer here only when it does not fit int64_t: 5 arrives as int64_t,
  // 9223372036854775808 as uint64_t. A uint64_t of 5 therefore reads back as int64_t, which Equal
  // treats as the same value.
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    mNumber.clear();
    Insert(Make(u));
    return true;
  }
  bool on_double(double d, sv_t s, ec_t&) {
    // The parser's own conversion can be off by an ulp; from_chars rounds correctly,
    // so written doubles read back exactly.
    std::string_view text(s.data(), s.size());
    if (!mNumber.empty()) {
      mNumber.append(s.data(), s.size());
      text = mNumber;
    }
    double exact;
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    // When from_chars reports out of range, as for 1e400, it leaves exact unset, so the parser's
    // own result in d is kept.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) d = exact;
    mNumber.clear();
    Insert(Make(d));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    Insert(Make(b));
    return true;
  }
  bool on_null(ec_t&) {
    Insert(Make(G_NullType{}));
    return true;
  }
  // Comment handlers are part of the interface the parser expects; JSONParse leaves comments
  // disabled, so one in the text is a parse error.
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  VariantPtr TakeRoot() { return std::move(mRoot); }

 private:
  // The container is owned by its parent (or the root) once inserted.
  struct Frame {
    Object* object;            // null for an array
    std::size_t scratchStart;  // an array's first element in mScratch
    std::string key;
  };

  void Insert(VariantPtr v) {
    if (mStack.empty()) {
      mRoot = std::move(v);
      return;
    }
    Frame& f = mStack.back();
    if (!f.object) {
      mScratch.push_back(std::move(v));
    } else {
      // Members mostly arrive in key order, so the end is the usual hint. A
      // repeated key keeps the last value, as AddToObject does.
      f.object->insert_or_assign(f.object->end(), std::move(f.key), std::move(v));
      // Needed for repeated keys: insert_or_assign does not move the key when it already exists.
      // With {"a":1,"a":2,"b":3} the frame would still hold "a" after the second member, and
      // on_key would append to it and store 3 under "ab".
      f.key.clear();
    }
  }

  std::vector<Frame> mStack;
  // Holds the elements of all unfinished arrays, outermost first.
  std::vector<VariantPtr> mScratch;
  std::string mText;
  std::string mNumber;
  VariantPtr mRoot;
};

enum class Kind { kNull, kBool, kInt64, kUInt64, kDouble, kString, kArray, kObject, kOther };

// type_info equality may compare names; the address test first keeps the common case cheap.
template <class T>
bool Holds(const std::type_info& t) {
  return &t == &typeid(T) || t == typeid(T);
}

// The second round repeats the address tests through Holds, because the same type can have a
// type_info at another address, for instance in another shared library.
Kind KindOf(const Variant& v) {
  const std::type_info& t = v.type();
  if (&t == &typeid(std::string)) return Kind::kString;
  if (&t == &typeid(int64_t)) return Kind::kInt64;
  if (&t == &typeid(uint64_t)) return Kind::kUInt64;
  if (&t == &typeid(Object)) return Kind::kObject;
  if (&t == &typeid(Array)) return Kind::kArray;
  if (Holds<std::string>(t)) return Kind::kString;
  if (Holds<int64_t>(t)) return Kind::kInt64;
  if (Holds<uint64_t>(t)) return Kind::kUInt64;
  if (Holds<Object>(t)) return Kind::kObject;
  if (Holds<Array>(t)) return Kind::kArray;
  if (Holds<bool>(t)) return Kind::kBool;
  if (Holds<double>(t)) return Kind::kDouble;
  if (Holds<G_NullType>(t)) return Kind::kNull;
  return Kind::kOther;
}

// Does no type check; call it only after KindOf has returned the kind that matches T.
template <class T>
const T& Unsafe(const Variant& v) {
  return *boost::unsafe_any_cast<T>(&v);
}

unsigned long LineOf(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  unsigned long line = 1;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line;
  return line;
}

// Characters that a JSON string cannot hold as they stand.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Eight bytes at a time: whether any is a control character, '"' or '\\'. The
// word tests may misreport a byte only above one that truly matches, so "any" is exact.
bool NeedsEscape(const char* p, std::size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Subtracting 0x20 sets the top bit of a byte below 0x20: 0x0A becomes 0xEA, while 'A' (0x41)
    // becomes 0x21. The ~w term drops bytes that had the top bit already, so UTF-8 bytes such as
    // 0xC3 do not count.
    uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    // The XOR turns a matching byte into 0, and the next line finds zero bytes: 0 - 1 gives 0xFF,
    // whose top bit survives the mask.
    uint64_t quote = w ^ (kOnes * '"');
    quote = (quote - kOnes) & ~quote & kHighs;
    uint64_t backslash = w ^ (kOnes * '\\');
    backslash = (backslash - kOnes) & ~backslash & kHighs;
    if (control | quote | backslash) return true;
  }
  // The last up to seven bytes. The cast keeps bytes from 0x80 up from becoming negative indexes
  // where char is signed.
  for (; i < n; ++i)
    if (kNeedsEscape[static_cast<unsigned char>(p[i])]) return true;
  return false;
}

// While a Writer lives, mOut may be longer than the text, and mSize is the true length. Read the
// string only after the Writer is destroyed.
class Writer {
 public:
  explicit Writer(std::string& out) : mOut(out), mSize(out.size()) {}
  ~Writer() { mOut.resize(mSize); }

  void Write(const Variant& v) {
    switch (KindOf(v)) {
      case Kind::kString:
        WriteString(Unsafe<std::string>(v));
        break;
      case Kind::kInt64:
        WriteInteger(Unsafe<int64_t>(v));
        break;
      case Kind::kUInt64:
        WriteInteger(Unsafe<uint64_t>(v));
        break;
      case Kind::kObject: {
        Put('{');
        bool first = true;
        // The map is ordered, so members come out in key order whatever order they were added in.
        for (const auto& [key, member] : Unsafe<Object>(v)) {
          if (!first) Put(',');
          first = false;
          WriteString(key);
          Put(':');
          WriteMember(member);
        }
        Put('}');
        break;
      }
      case Kind::kArray: {
        Put('[');
        bool first = true;
        for (const auto& e : Unsafe<Array>(v)) {
          if (!first) Put(',');
          first = false;
          WriteMember(e);
        }
        Put(']');
        break;
      }
      case Kind::kBool:
        if (Unsafe<bool>(v))
          Put("true", 4);
        else
          Put("false", 5);
        break;
      case Kind::kDouble:
        WriteDouble(Unsafe<double>(v));
        break;
      case Kind::kNull:
      case Kind::kOther:  // an empty any, if a caller stored one by hand
        Put("null", 4);
        break;
    }
  }

 private:
  // Output goes through a raw cursor; the string is trimmed to size at the end.
  char* Room(std::size_t n) {
    if (mSize + n > mOut.size()) [[unlikely]]
      Grow(n);
    return mOut.data() + mSize;
  }
  [[gnu::noinline]] void Grow(std::size_t n) {
    // Doubling keeps the copying cost low over many small writes, and the second term covers one
    // large write. From an empty string, Room(1) gives 257 bytes; asking for 1000 at mSize 200
    // then gives max(514, 1456) = 1456.
    mOut.resize(std::max(mOut.size() * 2, mSize + n + 256));
  }
  void Put(char c) {
    *Room(1) = c;
    ++mSize;
  }
  void Put(const char* data, std::size_t n) {
    std::memcpy(Room(n), data, n);
    mSize += n;
  }

  void WriteMember(const VariantPtr& p) {
    if (p)
      Write(*p);
    else
      Put("null", 4);
  }

  template <class I>
  void WriteInteger(I i) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of space.
    char* at = Room(24);
    mSize = std::to_chars(at, at + 24, i).ptr - mOut.data();
  }

  void WriteDouble(double d) {
    if (!std::isfinite(d)) {
      Put("null", 4);
      return;
    }
    // Boost.JSON always writes an exponent, so a double never reads back as an integer.
    boost::json::value jv(d);
    // The serializer keeps a pointer to jv, so jv must live until Drain has finished.
    Serializer().reset(&jv);
    Drain();
  }

  void WriteString(const std::string& s) {
    if (!NeedsEscape(s.data(), s.size())) {
      char* at = Room(s.size() + 2);
      at[0] = '"';
      std::memcpy(at + 1, s.data(), s.size());
      at[s.size() + 1] = '"';
      mSize += s.size() + 2;
      return;
    }
    // Most wire text needs no escaping; only the rest goes through Boost.JSON's escaper.
    Serializer().reset(boost::json::string_view(s.data(), s.size()));
    // The serializer's output includes both quotes, so none are added here.
    Drain();
  }

  // Made on first need: most records have neither escapes nor doubles.
  boost::json::serializer& Serializer() {
    if (!mSerializer) mSerializer.emplace();
    return *mSerializer;
  }

  // Call after a reset. Output longer than the buffer comes in several parts, and once it is done
  // the serializer can be reset for the next value.
  void Drain() {
    char buf[256];
    while (!mSerializer->done()) {
      boost::json::string_view part = mSerializer->read(buf, sizeof buf);
      Put(part.data(), part.size());
    }
  }

  std::string& mOut;
  std::size_t mSize;
  std::optional<boost::json::serializer> mSerializer;
};

bool IsInteger(const Variant& v) {
  return v.type() == typeid(int64_t) || v.type() == typeid(uint64_t);
}

}  // namespace

VariantPtr MakeNull() { return Make(G_NullType{}); }
VariantPtr MakeObject() { return Make(Object{}); }
VariantPtr MakeArray() { return Make(Array{}); }
VariantPtr MakeValue(bool v) { return Make(v); }
VariantPtr MakeValue(int64_t v) { return Make(v); }
VariantPtr MakeValue(uint64_t v) { return Make(v); }
VariantPtr MakeValue(double v) { return Make(v); }
VariantPtr MakeValue(const std::string& utf8) { return Make(utf8); }
VariantPtr MakeValue(std::string_view utf8) { return Make(std::string(utf8)); }
// Without this overload a string literal would choose the bool one, because pointer to bool is a
// standard conversion and is preferred to building a string or string_view. A null pointer gives
// an empty string.
VariantPtr MakeValue(const char* utf8) { return Make(std::string(utf8 ? utf8 : "")); }

// An empty any is not null here, although Writer writes it as null.
bool IsNull(const Variant& v) { return v.type() == typeid(G_NullType); }
bool IsObject(const Variant& v) { return v.type() == typeid(Object); }
bool IsArray(const Variant& v) { return v.type() == typeid(Array); }

Object& AsObject(Variant& v) { return boost::any_cast<Object&>(v); }
const Object& AsObject(const Variant& v) { return boost::any_cast<const Object&>(v); }
Array& AsArray(Variant& v) { return boost::any_cast<Array&>(v); }
const Array& AsArray(const Variant& v) { return boost::any_cast<const Array&>(v); }

void AddToObject(Variant& object, const std::string& key, const VariantPtr& value) {
  VariantPtr holder;
  AsObject(object)[key] = OrNull(value, holder);
}

void AddToObject(const VariantPtr& object, const std::string& key, const VariantPtr& value) {
  // A null pointer raises the same error as a value of the wrong kind, so callers have one case to
  // handle.
  if (!object) throw boost::bad_any_cast();
  AddToObject(*object, key, value);
}

void AppendToArray(Variant& array, const VariantPtr& value) {
  VariantPtr holder;
  AsArray(array).push_back(OrNull(value, holder));
}

void AppendToArray(const VariantPtr& array, const VariantPtr& value) {
  if (!array) throw boost::bad_any_cast();
  AppendToArray(*array, value);
}

// An absent member gives an empty pointer, while a member that is JSON null gives a pointer to a
// G_NullType value.
VariantPtr GetVariantInObject(const Object& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? VariantPtr() : it->second;
}

VariantPtr GetVariantInObject(const Variant& object, const std::string& key) {
  return GetVariantInObject(AsObject(object), key);
}

VariantPtr GetVariantInObject(const VariantPtr& object, const std::string& key) {
  if (!object) throw boost::bad_any_cast();
  return GetVariantInObject(*object, key);
}

bool ObjectHasProperty(const Object& object, const std::string& key) {
  return object.find(key) != object.end();
}

bool ObjectHasProperty(const Variant& object, const std::string& key) {
  return ObjectHasProperty(AsObject(object), key);
}

int64_t GetInt64(const Variant& v) {
  // Converts without a range check, keeping the bits: 18446744073709551615 becomes -1. GetUInt64
  // does the reverse.
  if (const auto* u = boost::any_cast<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return boost::any_cast<int64_t>(v);
}

uint64_t GetUInt64(const Variant& v) {
  if (const auto* i = boost::any_cast<int64_t>(&v)) return static_cast<uint64_t>(*i);
  return boost::any_cast<uint64_t>(v);
}

VariantPtr JSONParse(std::string_view utf8) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = false;
  boost::json::basic_parser<ModelHandler> parser(opt);
  boost::json::error_code ec;
  // The false says that no more text follows, so input that ends inside a value is an error.
  std::size_t n = parser.write_some(false, utf8.data(), utf8.size(), ec);
  // The parser stops after one complete value, so for "1 2" it reports no error itself and leaves
  // the 2 unread.
  if (!ec && n < utf8.size()) ec = boost::json::error::extra_data;
  if (ec) throw ParseError(ec.message(), "", LineOf(utf8, n));
  return parser.handler().TakeRoot();
}

VariantPtr JSONParse(const std::u16string& utf16) { return JSONParse(utility::UTF16to8(utf16)); }

std::string GetJSONUTF8String(const Variant& value) {
  std::string out;
  // A temporary, so its destructor trims out before the return. A named Writer would still be
  // alive when the result is formed.
  Writer(out).Write(value);
  return out;
}

std::u16string GetJSONString(const Variant& value) {
  return utility::UTF8to16(GetJSONUTF8String(value));
}

bool Equal(const Variant& a, const Variant& b) {
  if (IsInteger(a) && IsInteger(b)) {
    bool aSigned = a.type() == typeid(int64_t);
    bool bSigned = b.type() == typeid(int64_t);
    // With equal signedness the conversion maps different values to different values, so comparing
    // as unsigned is exact for negatives too.
    if (aSigned == bSigned) return GetUInt64(a) == GetUInt64(b);
    int64_t s = aSigned ? *boost::any_cast<int64_t>(&a) : *boost::any_cast<int64_t>(&b);
    uint64_t u = aSigned ? *boost::any_cast<uint64_t>(&b) : *boost::any_cast<uint64_t>(&a);
    // Without the sign test, -1 would convert to 2^64-1 and match it.
    return s >= 0 && static_cast<uint64_t>(s) == u;
  }
  // Integers and doubles never match: 1 and 1.0 are different here.
  if (a.type() != b.type()) return false;
  const std::type_info& t = a.type();
  if (t == typeid(bool)) return *boost::any_cast<bool>(&a) == *boost::any_cast<bool>(&b);
  // NaN differs from itself, so a tree that contains one is not equal to its own copy; 0.0 equals
  // -0.0.
  if (t == typeid(double)) return *boost::any_cast<double>(&a) == *boost::any_cast<double>(&b);
  if (t == typeid(std::string))
    return *boost::any_cast<std::string>(&a) == *boost::any_cast<std::string>(&b);
  if (t == typeid(G_NullType) || a.empty()) return true;
  // An empty pointer, possible when a container is filled by hand, counts as null, just as Writer
  // writes it.
  auto same = [](const VariantPtr& x, const VariantPtr& y) {
    if (!x || !y) return (!x || IsNull(*x)) && (!y || IsNull(*y));
    return Equal(*x, *y);
  };
  if (t == typeid(Array)) {
    const Array& x = *boost::any_cast<Array>(&a);
    const Array& y = *boost::any_cast<Array>(&b);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (t == typeid(Object)) {
    const Object& x = *boost::any_cast<Object>(&a);
    const Object& y = *boost::any_cast<Object>(&b);
    if (x.size() != y.size()) return false;
    // Both maps are sorted and of equal size, so walking them in step pairs the keys, and one end
    // test serves both.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !same(i->second, j->second)) return false;
    return true;
  }
  return false;
}

// The arguments are shared with the caller, not copied. An empty pointer still yields the member:
// {"method":"x","params":null}.
VariantPtr BuildCall(const char* method, const VariantPtr& arguments) {
  VariantPtr call = MakeObject();
  AddToObject(*call, "method", MakeValue(method));
  AddToObject(*call, "params", arguments);
  return call;
}

}  // namespace moxcore::serialization
