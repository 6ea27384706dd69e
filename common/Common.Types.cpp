/*
 * Turns small administrative records and lists into text and back, and packs byte streams with
 * zlib. Each record class publishes its fields through a property table that extends its parent's;
 * pairs and ID lists go out as one text, made by a getter and parsed by a setter. ID lists are
 * parsed by the same comma splitter that serves quoted text lists. The gzip functions come in two
 * styles: whole-buffer ones that replace the target only on success, and a bounded one that hands
 * output on piece by piece as it is inflated.
 */
#include "common/Common.Types.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/Common.Version.h"

namespace qs {

const TPropTable& TIdentifiedItem::ClassProps() {
  // Built on the first call and shared afterwards; C++ guarantees that concurrent first calls
  // initialise a local static once.
  static const TPropTable t =
      TPropTableBuilder<TIdentifiedItem>(TRemotable::ClassProps()).Field("ID", &TIdentifiedItem::ID).Build();
  return t;
}

const TPropTable& TManagedItem::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TManagedItem>(TIdentifiedItem::ClassProps())
          .Field("Name", &TManagedItem::Name)
          .MaxLength(kMaxNameLength)
          .Build();
  return t;
}

// The accessors are virtual, so a descendant (TRuleRateValue) that overrides them is streamed
// through its own forms by this same table entry.
const TPropTable& TIOValuePair::ClassProps() {
  static const TPropTable t = TPropTableBuilder<TIOValuePair>(TRemotable::ClassProps())
                                  .Access("AsString", &TIOValuePair::GetAsString, &TIOValuePair::SetAsString)
                                  .Build();
  return t;
}

// Adds no fields, so it hands out the parent's very table instead of building an equal one.
const TPropTable& TVolumeThreshold::ClassProps() { return TIOValuePair::ClassProps(); }

std::string TIOValuePair::GetAsString() const {
  if (InValue == OutValue) return std::to_string(InValue);
  return std::to_string(InValue) + ":" + std::to_string(OutValue);
}

void TIOValuePair::SetAsString(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    // Parsed into a local first, so text that fails to convert leaves both values as they were. In
    // the two-part branch InValue is already replaced when the second part fails.
    const int32_t v = StrToInt(text);
    InValue = v;
    OutValue = v;
  } else {
    InValue = StrToInt(text.substr(0, colon));
    // Only the first colon separates: "512:128" gives 512 and 128, while "1:2:3" passes "2:3" on
    // to StrToInt.
    OutValue = StrToInt(text.substr(colon + 1));
  }
  if (InValue < 1 || OutValue < 1) RaiseSoft("Value(s) must be greater than zero");
}

bool TIOValuePair::Equals(const TRemotable& other) const {
  // The cast yields null for a record of another kind, which then compares unequal. Descendants
  // pass it, so a TVolumeThreshold equals a plain pair with the same numbers.
  auto o = dynamic_cast<const TIOValuePair*>(&other);
  return o && o->InValue == InValue && o->OutValue == OutValue;
}

// Widened before multiplying: 2048 MB is 2,147,483,648 bytes, one more than an int32_t can hold.
int64_t ThresholdInBytes(const TVolumeThreshold& t) { return static_cast<int64_t>(t.InValue) * 1048576; }
int64_t ThresholdOutBytes(const TVolumeThreshold& t) { return static_cast<int64_t>(t.OutValue) * 1048576; }

// ---- TIdentifierList ----

uint32_t TIdentifierList::operator[](int index) const {
  if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
  return FItems[static_cast<size_t>(index)];
}

void TIdentifierList::Add(uint32_t ID) {
  FItems.push_back(ID);
  FIsSorted = false;
}

bool TIdentifierList::Remove(uint32_t ID) {
  const auto it = std::find(FItems.begin(), FItems.end(), ID);
  // Nothing changed, so the sorted copy stays valid and need not be rebuilt.
  if (it == FItems.end()) return false;
  FItems.erase(it);
  FIsSorted = false;
  return true;
}

void TIdentifierList::Clear() {
  FItems.clear();
  FIsSorted = false;
}

// Although const, this may rewrite FSorted and FIsSorted, so threads sharing a list must exclude
// each other here too. Every method that changes FItems has to clear FIsSorted, or the search runs
// on a stale copy.
bool TIdentifierList::Contains(uint32_t ID) const {
  if (!FIsSorted) {
    FSorted = FItems;
    std::sort(FSorted.begin(), FSorted.end());
    FIsSorted = true;
  }
  return std::binary_search(FSorted.begin(), FSorted.end(), ID);
}

// ---- TRemotableIdentifierList ----

const TPropTable& TRemotableIdentifierList::ClassProps() {
  static const TPropTable t =
      TPropTableBuilder<TRemotableIdentifierList>(TRemotable::ClassProps())
          .Access("AsString", &TRemotableIdentifierList::GetAsString, &TRemotableIdentifierList::SetAsString)
          .Build();
  return t;
}

std::string TRemotableIdentifierList::GetAsString() const {
  std::string s;
  for (uint32_t id : FList) {
    // A number's text is never empty, so an empty string here reliably means the first ID.
    if (!s.empty()) s += ',';
    s += std::to_string(id);
  }
  return s;
}

void TRemotableIdentifierList::SetAsString(const std::string& text) {
  // The old IDs are gone before the first part is parsed, so a failed conversion does not bring
  // them back. Empty text simply leaves an empty list.
  FList.Clear();
  for (const std::string& part : TDelimiter::SplitText(text))
    FList.Add(static_cast<uint32_t>(StrToInt(part)));
}

// ---- TDelimiter ----

namespace {

// Strips control characters as well as blanks. Without the unsigned cast, UTF-8 bytes from 0x80 up
// would be negative where char is signed and be cut off as blanks.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string TDelimiter::JoinText(std::span<const std::string> Items) {
  // A lone empty element would otherwise join to empty text, which SplitText reads as no elements.
  // Two empty elements need no such help: they give "," and split into two again.
  if (Items.size() == 1 && Trim(Items[0]).empty()) return "\"\"";
  std::string out;
  bool first = true;
  for (const std::string& item : Items) {
    if (!first) out += ',';
    first = false;
    const std::string t = Trim(item);
    if (t.find_first_of(",\"") == std::string::npos) {
      out += t;
      continue;
    }
    // Doubling lets SplitText tell an inner quote from the closing one: say "hi", now becomes "say
    // ""hi"", now".
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string TDelimiter::JoinNumbers(std::span<const int32_t> Items) {
  std::vector<std::string> texts;
  texts.reserve(Items.size());
  for (int32_t v : Items) texts.push_back(std::to_string(v));
  return JoinText(texts);
}

std::vector<std::string> TDelimiter::SplitText(const std::string& Text) {
  std::vector<std::string> parts;
  if (Text.empty()) return parts;
  size_t i = 0;
  for (;;) {
    std::string part;
    while (i < Text.size() && Text[i] != ',' && static_cast<unsigned char>(Text[i]) <= ' ') ++i;
    // A quote opens a quoted section only as the first non-blank of a part; later ones are
    // ordinary characters and do not protect a comma. An unclosed quote takes in the rest of the
    // text.
    if (i < Text.size() && Text[i] == '"') {
      ++i;
      while (i < Text.size()) {
        if (Text[i] == '"') {
          if (i + 1 < Text.size() && Text[i + 1] == '"') {
            part += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        part += Text[i++];
      }
    }
    // Anything after a closing quote, or the whole unquoted part, up to the next comma.
    while (i < Text.size() && Text[i] != ',') part += Text[i++];
    // Trimming comes after unquoting, so blanks at the edges inside quotes are lost too. The text
    // "a,b" x, c gives the parts a,b x and c.
    parts.push_back(Trim(part));
    if (i >= Text.size()) break;
    ++i;  // the comma; a trailing one yields a last empty part
  }
  return parts;
}

std::string TDelimiter::DisplayText(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    out += c;
    if (c == ',') out += ' ';
  }
  return out;
}

// ---- Text helpers ----

namespace {

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The length test must come first, since the unsigned subtraction would wrap for a word shorter
  // than the suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::string Plural(const std::string& Word) {
  for (const char* e : {"s", "x", "z", "ch", "sh"})
    if (EndsWith(Word, e)) return Word + "es";
  // The length test guards the look at the letter before the y. Thus entry becomes entries, but
  // day keeps its y and becomes days; only lower-case letters match.
  if (Word.size() >= 2 && Word.back() == 'y' &&
      std::string_view("bcdfghjklmnpqrstvwxz").find(Word[Word.size() - 2]) != std::string_view::npos)
    return Word.substr(0, Word.size() - 1) + "ies";
  return Word + "s";
}

std::string CountText(const std::string& Word, int64_t Count) {
  // Only exactly 1 takes the singular; 0 and negative counts take the plural.
  return std::to_string(Count) + " " + (Count == 1 ? Word : Plural(Word));
}

uint64_t SumOf(std::span<const uint64_t> Values) {
  uint64_t sum = 0;
  for (uint64_t v : Values) sum += v;
  return sum;
}

uint64_t AverageOf(std::span<const uint64_t> Values) {
  return Values.empty() ? 0 : SumOf(Values) / Values.size();
}

uint64_t MaxOf(std::span<const uint64_t> Values) {
  uint64_t m = 0;
  for (uint64_t v : Values) m = std::max(m, v);
  return m;
}

// ---- Gzip ----

namespace {

constexpr int kGzipWindowBits = 31;  // 15-bit window, gzip header and trailer

std::string ZMessage(const z_stream& z, int rc) {
  return std::string("zlib: ") + (z.msg ? z.msg : zError(rc));
}

}  // namespace

void GzipPack(std::span<const uint8_t> Source, std::vector<uint8_t>& Target) {
  z_stream z{};
  int rc = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw EZLibError(ZMessage(z, rc));
  // The bound depends on the stream's settings, so it is asked for after initialisation. With that
  // much room a single deflate call can finish, and any result other than Z_STREAM_END counts as
  // failure.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(Source.size())));
  z.next_in = const_cast<Bytef*>(Source.data());
  z.avail_in = static_cast<uInt>(Source.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);
  const size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw EZLibError(ZMessage(z, rc));
  out.resize(produced);
  // Target is touched only here, so a failure leaves it unchanged and Source may view Target's own
  // bytes.
  Target = std::move(out);
}

void GzipUnpack(std::span<const uint8_t> Source, std::vector<uint8_t>& Target) {
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindowBits);
  if (rc != Z_OK) throw EZLibError(ZMessage(z, rc));
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(Source.data());
  z.avail_in = static_cast<uInt>(Source.size());
  uint8_t chunk[16384];
  // Each pass drains up to 16 KiB. When the input runs out early, a pass without progress returns
  // Z_BUF_ERROR, which ends the loop; empty input fails this way on the first pass.
  do {
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR here means the input ended before the gzip trailer.
      const std::string msg = rc == Z_BUF_ERROR ? "zlib: unexpected end of compressed data" : ZMessage(z, rc);
      inflateEnd(&z);
      throw EZLibError(msg);
    }
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  Target = std::move(out);
}

bool GzipUnpackBounded(std::string_view Source, uint64_t Limit,
                       const std::function<bool(const char* Data, size_t Size)>& Sink) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) throw EZLibError("zlib: cannot start inflating");
  // Releases the inflate state on every way out, including an exception thrown by Sink.
  struct TEnd {
    z_stream& z;
    ~TEnd() { inflateEnd(&z); }
  } end{z};
  // zlib counts its input in 32-bit units; longer sources are fed in slices.
  size_t offset = 0;
  // Offset counts bytes handed to zlib, not bytes consumed, so refill may run only once avail_in
  // is 0; earlier it would drop unread input.
  const auto refill = [&] {
    const size_t n = std::min<size_t>(Source.size() - offset, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Source.data() + offset));
    z.avail_in = static_cast<uInt>(n);
    offset += n;
  };
  refill();
  uint64_t total = 0;
  char buffer[64 * 1024];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call made no progress; whether the input is really at its
    // end is decided below.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw EZLibError(z.msg ? std::string("zlib: ") + z.msg : std::string("zlib: corrupt data"));
    const size_t produced = sizeof(buffer) - z.avail_out;
    // Total never exceeds Limit, so the subtraction cannot wrap, whereas adding produced to total
    // might. With Limit 100,000 and full 65,536-byte pieces, the second exceeds the remaining
    // 34,464: Sink gets just those and the result is false. Output of exactly Limit bytes still
    // succeeds.
    if (produced > Limit - total) {
      Sink(buffer, static_cast<size_t>(Limit - total));
      return false;
    }
    total += produced;
    if (produced > 0 && !Sink(buffer, produced)) return false;
    if (rc == Z_STREAM_END) return true;
    // With all input used, a full output buffer may mean that zlib holds more output, so the loop
    // runs again; room left over proves the data was cut short.
    if (z.avail_in == 0) {
      if (offset < Source.size())
        refill();
      else if (z.avail_out != 0)
        throw EZLibError("zlib: unexpected end of compressed data");
    }
  }
}

bool GzipUnpackBounded(std::string_view Source, uint64_t Limit, std::string& Target) {
  // Cleared first, so Source must not view Target's bytes. The sink never refuses, so false can
  // only mean that Limit was passed; after an exception Target keeps the pieces inflated so far.
  Target.clear();
  return GzipUnpackBounded(Source, Limit, [&](const char* Data, size_t Size) {
    Target.append(Data, Size);
    return true;
  });
}

// The result is assembled in a separate buffer, so Source and Target may be the same string.
void GzipPack(const std::string& Source, std::string& Target) {
  std::vector<uint8_t> out;
  GzipPack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Source.data()), Source.size()), out);
  Target.assign(out.begin(), out.end());
}

void GzipUnpack(const std::string& Source, std::string& Target) {
  std::vector<uint8_t> out;
  GzipUnpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Source.data()), Source.size()), out);
  Target.assign(out.begin(), out.end());
}

// ---- Address hash ----

uint32_t AddressHash(const void* Data, size_t Size) {
  // Every byte counts, including any padding in a structure, so equal keys need identical bytes
  // throughout.
  const auto* p = static_cast<const uint8_t*>(Data);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < Size; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  // Multiplication carries changes only towards higher bits; these shifts bring them back down, so
  // tables that use the low bits spread well too. Each step is reversible and adds no collisions.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

std::string GetVersionText() {
  std::string text = Format("%d.%d.%d", QS_VERSION_MAJOR, QS_VERSION_MINOR, QS_VERSION_RELEASE);
  if (QS_VERSION_BUILD != 0) text = Format("%s build %d", text.c_str(), QS_VERSION_BUILD);
  return text;
}

}  // namespace qs
