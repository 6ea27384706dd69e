#pragma once
// TRemotable and its published-property table.
//
// Every stored or exchanged record derives from TRemotable and describes its state once, as a
// table of published properties: name, kind and typed accessors. Assign, DiffUpdate, XML
// streaming and the database column mapping all walk this one table; no record carries
// per-class copy, streaming or SQL code.
//
// A class publishes its properties like this:
//
//   class TRuleAddr : public TRemotable {
//    public:
//     QS_REMOTABLE(TRuleAddr)
//     TAddrType AddrType = ...;
//     std::string GetAsString() const;
//     void SetAsString(const std::string& text);
//   };
//
//   const TPropTable& TRuleAddr::ClassProps() {
//     static const TPropTable table = TPropTableBuilder<TRuleAddr>(TRemotable::ClassProps())
//         .Field("AddrType", &TRuleAddr::AddrType)
//         .Access("AsString", &TRuleAddr::GetAsString, &TRuleAddr::SetAsString)
//         .Build();
//     return table;
//   }
//
// The builder starts from the parent's table, so ancestors' properties come first. The kind is
// derived from the member's type (int32_t Integer, uint32_t Cardinal, bool Boolean, enums
// Enumeration, char Char, TSmallSet Set, double Float, std::string String, int64_t Int64,
// uint64_t UInt64, TBytes Bytes, TRemotable / IXMLSaveLoad / TStringList members Object); dates
// are doubles and name their kind explicitly (TPropKind::Date, TPropKind::DateTime).
//
// Thread safety: tables are built once (function-local statics) and read-only afterwards.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qs {

// The longest text a String property may have unless its table says otherwise, and the
// longest name of an administered record, in characters.
inline constexpr uint32_t kMaxTextLength = 65536;
inline constexpr uint32_t kMaxNameLength = 255;

class TXMLWriter;
class TXMLReader;
class TRemotable;

using TBytes = std::vector<uint8_t>;
// A text list (lines of text), streamed as Base64 of its CR LF joined UTF-8 lines.
using TStringList = std::vector<std::string>;
// Days since 30 December 1899; the fraction is the time of day. 0 is "no date".
using TDateTime = double;

// A set of up to 32 enumeration values: bit i stands for the element of ordinal i.
template <typename E>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  static constexpr TSmallSet FromMask(uint32_t mask) {
    TSmallSet s;
    s.Bits = mask;
    return s;
  }
  constexpr uint32_t Mask() const { return Bits; }
  constexpr bool Contains(E e) const { return (Bits >> static_cast<unsigned>(e)) & 1u; }
  constexpr void Include(E e) { Bits |= 1u << static_cast<unsigned>(e); }
  constexpr void Exclude(E e) { Bits &= ~(1u << static_cast<unsigned>(e)); }
  constexpr bool Empty() const { return Bits == 0; }
  friend constexpr bool operator==(TSmallSet a, TSmallSet b) { return a.Bits == b.Bits; }

 private:
  uint32_t Bits = 0;
};

template <typename T>
struct IsSmallSet : std::false_type {};
template <typename E>
struct IsSmallSet<TSmallSet<E>> : std::true_type {};

// The number of values of an enumeration that a record publishes: every such enumeration
// declares it beside its definition, so that a value read from outside is checked against it.
//   template <> inline constexpr int kEnumValueCount<TRuleDirection> = 3;
template <typename E>
inline constexpr int kEnumValueCount = 0;

// A value of a published property that was refused while a record was read. Field is the
// property's path in the record ("TimePenalty.Reduction"; a nested record's AsString is named by
// the record, "SrcPort"), Reason what was wrong; the message is "<Field>: <Reason>". Raised as
// EFieldConvertError for malformed texts and numbers outside their type, and as EFieldError for
// values the field does not take.
class TFieldFault {
 public:
  TFieldFault(std::string Field, std::string Reason) : FField(std::move(Field)), FReason(std::move(Reason)) {}
  virtual ~TFieldFault() = default;
  const std::string& Field() const { return FField; }
  const std::string& Reason() const { return FReason; }
  // The same fault one record further out: Outer is the property holding the record.
  [[noreturn]] virtual void RaiseWithin(const std::string& Outer) const = 0;

 protected:
  std::string Within(const std::string& Outer) const;

 private:
  std::string FField;
  std::string FReason;
};

// Containers that stream themselves (the lists) implement this.
class IXMLSaveLoad {
 public:
  virtual ~IXMLSaveLoad() = default;
  virtual void SaveToXML(TXMLWriter& writer, const std::string& name) const = 0;
  virtual void LoadFromXML(TXMLReader& reader, const std::string& name) = 0;
};

// Items of keyed lists give their key through this.
class IHashable {
 public:
  virtual ~IHashable() = default;
  virtual uint32_t GetHashKey() const = 0;
};

enum class TPropKind : uint8_t {
  Integer,      // signed 32-bit
  Cardinal,     // unsigned 32-bit
  Boolean,
  Enumeration,  // ordinal number
  Char,         // character code
  Set,          // bit mask
  Float,
  Date,
  DateTime,
  String,
  Int64,
  UInt64,
  Bytes,
  Object,
};

// Integer-like kinds travel as int64_t, Cardinal and UInt64 as uint64_t, the float kinds as
// double, strings as std::string and byte arrays as TBytes. Object properties have no value.
using TPropValue = std::variant<std::monostate, int64_t, uint64_t, double, std::string, TBytes>;

// What an Object property refers to: a nested record, a streamable container or a text list.
using TPropObject = std::variant<std::monostate, TRemotable*, IXMLSaveLoad*, TStringList*>;

struct TPropInfo {
  std::string Name;         // as published: "SrcAddr"
  std::string ElementName;  // lower case, the XML element name: "srcaddr"
  TPropKind Kind;
  // Simple kinds: read and write the value. REQUIRES: the object is of the declaring class.
  std::function<TPropValue(const TRemotable&)> Get;
  std::function<void(TRemotable&, const TPropValue&)> Set;
  // Object kind: the referenced object (never null: records create nested objects up front).
  std::function<TPropObject(TRemotable&)> Object;
  // Integer and Cardinal kinds: the range of the member's type; a value read from outside it
  // is refused with the conversion error, never narrowed (a port of 70000 must not become 4464).
  int64_t MinValue = std::numeric_limits<int64_t>::min();
  uint64_t MaxValue = std::numeric_limits<uint64_t>::max();
  // The values the field takes (inclusive): its type's for the integer kinds unless the table
  // narrows them (Range), the ordinals of its enumeration, the masks of its set's members.
  int64_t ValidMin = std::numeric_limits<int64_t>::min();
  int64_t ValidMax = std::numeric_limits<int64_t>::max();
  // The range is the table's own (Range), not the type's; it is named in the refusal.
  bool NarrowRange = false;
  // String kind: the most characters (code points) a value may have when read; 0 for no limit.
  uint32_t MaxLength = 0;

  bool IsObject() const { return Kind == TPropKind::Object; }
  // Integer-like kinds whose values are checked against ValidMin..ValidMax.
  bool HasValidRange() const;
  // Empty when Value is one the field takes, else the reason ("9 is not a valid value",
  // "300 is not in 0..200").
  std::string RangeFault(const TPropValue& Value) const;
};

using TPropTable = std::vector<TPropInfo>;

// Raise a TFieldFault as the conversion error (EFieldConvertError) or as the refusal of a value
// (EFieldError). Both carry "<Field>: <Reason>" as their message.
[[noreturn]] void RaiseFieldConvertError(const std::string& Field, const std::string& Reason);
[[noreturn]] void RaiseFieldError(const std::string& Field, const std::string& Reason);

// Converts the value of a simple property to the type of its member.
int64_t PropAsInt64(const TPropValue& v);
uint64_t PropAsUInt64(const TPropValue& v);
double PropAsDouble(const TPropValue& v);
const std::string& PropAsString(const TPropValue& v);
const TBytes& PropAsBytes(const TPropValue& v);

class TRemotable {
 public:
  TRemotable() = default;
  TRemotable(const TRemotable&) = default;
  TRemotable& operator=(const TRemotable&) = default;
  virtual ~TRemotable() = default;

  // The published properties of the object's class, ancestors first.
  virtual const TPropTable& Props() const { return ClassProps(); }
  static const TPropTable& ClassProps();

  // The property of that published name, or null.
  const TPropInfo* FindProp(std::string_view name) const;

  // Copies every published property of this object's class from Source (matched by name):
  // simple values and byte arrays by value, nested TRemotable objects recursively into this
  // object's own instances; lists and text lists are not copied.
  void Assign(const TRemotable& Source);

  // For every published property of this object's class whose value in Reference differs from
  // this object's, writes Reference's value into Target. Nested records recursively; lists,
  // text lists and byte arrays take no part. Nothing happens when Target is Reference.
  // REQUIRES: Reference and Target are of this object's class or a descendant.
  void DiffUpdate(const TRemotable& Reference, TRemotable& Target) const;

  // Published-property XML streaming into / from the writer's or reader's current element;
  // neither changes the current element when it returns.
  void SaveToXML(TXMLWriter& Writer) const;
  void LoadFromXML(TXMLReader& Reader);
};

// List streaming shared by every list class, implemented with the XML writer and reader.
// Saving writes <name> with one child per item, named name less its last character; loading
// empties nothing itself, enters <name> (EStreamError when missing) and calls loadItem once per
// child with that child current; loadItem creates the item, loads it and appends it.
void SaveListToXML(TXMLWriter& writer, const std::string& name, size_t count,
                   const std::function<const TRemotable&(size_t)>& item);
void LoadListFromXML(TXMLReader& reader, const std::string& name,
                     const std::function<void(TXMLReader&)>& loadItem);

// Declares the property table accessors of a TRemotable descendant.
#define QS_REMOTABLE(Class)                                      \
  const ::qs::TPropTable& Props() const override { return ClassProps(); } \
  static const ::qs::TPropTable& ClassProps();

namespace detail {

template <typename F>
constexpr TPropKind DefaultKind() {
  using T = std::remove_cvref_t<F>;
  if constexpr (std::is_same_v<T, bool>) return TPropKind::Boolean;
  else if constexpr (std::is_same_v<T, char>) return TPropKind::Char;
  else if constexpr (std::is_enum_v<T>) return TPropKind::Enumeration;
  else if constexpr (IsSmallSet<T>::value) return TPropKind::Set;
  else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint16_t> ||
                     std::is_same_v<T, uint8_t>)
    return TPropKind::Cardinal;
  else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int16_t> ||
                     std::is_same_v<T, int8_t>)
    return TPropKind::Integer;
  else if constexpr (std::is_same_v<T, int64_t>) return TPropKind::Int64;
  else if constexpr (std::is_same_v<T, uint64_t>) return TPropKind::UInt64;
  else if constexpr (std::is_floating_point_v<T>) return TPropKind::Float;
  else if constexpr (std::is_same_v<T, std::string>) return TPropKind::String;
  else if constexpr (std::is_same_v<T, TBytes>) return TPropKind::Bytes;
  else return TPropKind::Object;
}

template <typename F>
TPropValue ToValue(const F& f) {
  using T = std::remove_cvref_t<F>;
  if constexpr (std::is_same_v<T, bool>) return TPropValue(static_cast<int64_t>(f ? 1 : 0));
  else if constexpr (std::is_enum_v<T>) return TPropValue(static_cast<int64_t>(f));
  else if constexpr (IsSmallSet<T>::value) return TPropValue(static_cast<int64_t>(f.Mask()));
  else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t> ||
                     std::is_same_v<T, uint16_t> || std::is_same_v<T, uint8_t>)
    return TPropValue(static_cast<uint64_t>(f));
  else if constexpr (std::is_integral_v<T>) return TPropValue(static_cast<int64_t>(f));
  else if constexpr (std::is_floating_point_v<T>) return TPropValue(static_cast<double>(f));
  else if constexpr (std::is_same_v<T, std::string>) return TPropValue(f);
  else if constexpr (std::is_same_v<T, TBytes>) return TPropValue(f);
  else static_assert(sizeof(T) == 0, "not a simple property type");
}

template <typename F>
F FromValue(const TPropValue& v) {
  using T = std::remove_cvref_t<F>;
  if constexpr (std::is_same_v<T, bool>) return PropAsInt64(v) != 0;
  else if constexpr (std::is_enum_v<T>) return static_cast<T>(PropAsInt64(v));
  else if constexpr (IsSmallSet<T>::value)
    return T::FromMask(static_cast<uint32_t>(PropAsInt64(v)));
  else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>)
    return static_cast<T>(PropAsUInt64(v));
  else if constexpr (std::is_integral_v<T>) return static_cast<T>(PropAsInt64(v));
  else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(PropAsDouble(v));
  else if constexpr (std::is_same_v<T, std::string>) return PropAsString(v);
  else if constexpr (std::is_same_v<T, TBytes>) return PropAsBytes(v);
  else static_assert(sizeof(T) == 0, "not a simple property type");
}

template <typename M>
TPropObject ObjectRef(M& member) {
  using T = std::remove_cvref_t<M>;
  if constexpr (std::is_same_v<T, TStringList>) return TPropObject(&member);
  else if constexpr (std::is_base_of_v<IXMLSaveLoad, T>)
    return TPropObject(static_cast<IXMLSaveLoad*>(&member));
  else if constexpr (std::is_base_of_v<TRemotable, T>)
    return TPropObject(static_cast<TRemotable*>(&member));
  else static_assert(sizeof(T) == 0, "object properties are records, lists or text lists");
}

std::string LowerCase(std::string_view s);

}  // namespace detail

// Builds the property table of class C, starting from the table of its parent.
template <typename C>
class TPropTableBuilder {
 public:
  explicit TPropTableBuilder(const TPropTable& inherited) : Table(inherited) {}

  // A property stored in a data member (a simple value or an object owned by value or by
  // std::unique_ptr).
  template <typename F>
  TPropTableBuilder& Field(std::string name, F C::*member, TPropKind kind = detail::DefaultKind<F>()) {
    TPropInfo info = Make(std::move(name), kind);
    if constexpr (detail::DefaultKind<F>() != TPropKind::Object) SetRange<F>(info);
    if constexpr (detail::DefaultKind<F>() == TPropKind::Object) {
      info.Object = [member](TRemotable& o) -> TPropObject {
        auto& m = static_cast<C&>(o).*member;
        if constexpr (IsUniquePtr<F>::value) return detail::ObjectRef(*m);
        else return detail::ObjectRef(m);
      };
    } else {
      info.Get = [member](const TRemotable& o) {
        return detail::ToValue(dynamic_cast<const C&>(o).*member);
      };
      info.Set = [member](TRemotable& o, const TPropValue& v) {
        dynamic_cast<C&>(o).*member = detail::FromValue<F>(v);
      };
    }
    Table.push_back(std::move(info));
    return *this;
  }

  // A simple property read and written through member functions (AsString and the like).
  template <typename G, typename S>
  TPropTableBuilder& Access(std::string name, G (C::*get)() const, void (C::*set)(S),
                            TPropKind kind = detail::DefaultKind<G>()) {
    TPropInfo info = Make(std::move(name), kind);
    SetRange<std::remove_cvref_t<G>>(info);
    info.Get = [get](const TRemotable& o) { return detail::ToValue((dynamic_cast<const C&>(o).*get)()); };
    info.Set = [set](TRemotable& o, const TPropValue& v) {
      (dynamic_cast<C&>(o).*set)(detail::FromValue<std::remove_cvref_t<S>>(v));
    };
    Table.push_back(std::move(info));
    return *this;
  }

  // The most characters the last property's text may have (String kind).
  TPropTableBuilder& MaxLength(uint32_t Characters) {
    Table.back().MaxLength = Characters;
    return *this;
  }

  // The values the last property (an integer kind) takes, within its type's: a percentage of
  // 0..200, a day of the week of 1..7.
  TPropTableBuilder& Range(int64_t Min, int64_t Max) {
    TPropInfo& info = Table.back();
    info.ValidMin = std::max(Min, info.ValidMin);
    info.ValidMax = std::min(Max, info.ValidMax);
    info.NarrowRange = true;
    return *this;
  }

  TPropTable Build() { return std::move(Table); }

 private:
  template <typename T>
  struct IsUniquePtr : std::false_type {};
  template <typename T, typename D>
  struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

  static TPropInfo Make(std::string name, TPropKind kind) {
    TPropInfo info;
    info.ElementName = detail::LowerCase(name);
    info.Name = std::move(name);
    info.Kind = kind;
    if (kind == TPropKind::String) info.MaxLength = kMaxTextLength;
    return info;
  }

  template <typename T>
  static void SetRange(TPropInfo& info) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  sizeof(T) < sizeof(int64_t)) {
      info.MinValue = std::numeric_limits<T>::min();
      info.MaxValue = static_cast<uint64_t>(std::numeric_limits<T>::max());
      info.ValidMin = info.MinValue;
      info.ValidMax = static_cast<int64_t>(info.MaxValue);
    } else if constexpr (std::is_enum_v<T>) {
      static_assert(kEnumValueCount<T> > 0, "a published enumeration declares kEnumValueCount");
      info.ValidMin = 0;
      info.ValidMax = kEnumValueCount<T> - 1;
    } else if constexpr (IsSmallSet<T>::value) {
      using E = typename SetElement<T>::type;
      static_assert(kEnumValueCount<E> > 0 && kEnumValueCount<E> <= 32,
                    "a published set's enumeration declares kEnumValueCount");
      info.ValidMin = 0;
      info.ValidMax = static_cast<int64_t>((uint64_t{1} << kEnumValueCount<E>) - 1);
    }
  }

  template <typename T>
  struct SetElement {};
  template <typename E>
  struct SetElement<TSmallSet<E>> {
    using type = E;
  };

  TPropTable Table;
};

}  // namespace qs

// The generic record lists build on TRemotable.
#include "common/Common.Lists.h"
