#include "common/Common.Remoting.h"

#include <stdexcept>

#include "common/Common.Exceptions.h"

namespace qs {

namespace detail {

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace detail

// ---- field faults ---------------------------------------------------------------------------------

std::string TFieldFault::Within(const std::string& Outer) const {
  // A record's text form is the record's value: SrcPort.AsString reads as SrcPort.
  if (FField == "AsString") return Outer;
  return Outer + "." + FField;
}

namespace {

template <typename Base>
class TFieldException final : public Base, public TFieldFault {
 public:
  TFieldException(std::string Field, std::string Reason)
      : Base(Field + ": " + Reason), TFieldFault(std::move(Field), std::move(Reason)) {}
  [[noreturn]] void RaiseWithin(const std::string& Outer) const override {
    throw TFieldException(Within(Outer), Reason());
  }
};

}  // namespace

void RaiseFieldConvertError(const std::string& Field, const std::string& Reason) {
  throw TFieldException<EConvertError>(Field, Reason);
}

void RaiseFieldError(const std::string& Field, const std::string& Reason) {
  throw TFieldException<ESoftException>(Field, Reason);
}

bool TPropInfo::HasValidRange() const {
  switch (Kind) {
    case TPropKind::Integer:
    case TPropKind::Cardinal:
    case TPropKind::Enumeration:
    case TPropKind::Set: return true;
    default: return false;
  }
}

std::string TPropInfo::RangeFault(const TPropValue& Value) const {
  if (!HasValidRange()) return {};
  if (Kind == TPropKind::Cardinal) {
    const uint64_t v = PropAsUInt64(Value);
    if (ValidMin <= 0 ? v <= static_cast<uint64_t>(ValidMax) : v >= static_cast<uint64_t>(ValidMin) &&
                                                                  v <= static_cast<uint64_t>(ValidMax))
      return {};
    if (NarrowRange) return Format("%llu is not in %lld..%lld", static_cast<unsigned long long>(v),
                                   static_cast<long long>(ValidMin), static_cast<long long>(ValidMax));
    return Format("%llu is not a valid value", static_cast<unsigned long long>(v));
  }
  const int64_t v = PropAsInt64(Value);
  if (v >= ValidMin && v <= ValidMax) return {};
  if (NarrowRange)
    return Format("%lld is not in %lld..%lld", static_cast<long long>(v), static_cast<long long>(ValidMin),
                  static_cast<long long>(ValidMax));
  return Format("%lld is not a valid value", static_cast<long long>(v));
}

int64_t PropAsInt64(const TPropValue& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  throw std::invalid_argument("property value is not a number");
}

uint64_t PropAsUInt64(const TPropValue& v) {
  if (auto p = std::get_if<uint64_t>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*p);
  if (auto p = std::get_if<double>(&v)) return static_cast<uint64_t>(*p);
  throw std::invalid_argument("property value is not a number");
}

double PropAsDouble(const TPropValue& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<uint64_t>(&v)) return static_cast<double>(*p);
  throw std::invalid_argument("property value is not a number");
}

const std::string& PropAsString(const TPropValue& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  throw std::invalid_argument("property value is not a string");
}

const TBytes& PropAsBytes(const TPropValue& v) {
  if (auto p = std::get_if<TBytes>(&v)) return *p;
  throw std::invalid_argument("property value is not a byte array");
}

const TPropTable& TRemotable::ClassProps() {
  static const TPropTable empty;
  return empty;
}

const TPropInfo* TRemotable::FindProp(std::string_view name) const {
  for (const TPropInfo& p : Props())
    if (p.Name == name) return &p;
  return nullptr;
}

namespace {

TRemotable* NestedRecord(const TPropInfo& p, TRemotable& owner) {
  TPropObject ref = p.Object(owner);
  auto r = std::get_if<TRemotable*>(&ref);
  return r ? *r : nullptr;
}

}  // namespace

void TRemotable::Assign(const TRemotable& Source) {
  if (&Source == this) return;
  const TPropTable& mine = Props();
  const bool sameTable = &mine == &Source.Props();
  auto& source = const_cast<TRemotable&>(Source);
  for (size_t i = 0; i < mine.size(); ++i) {
    const TPropInfo& p = mine[i];
    const TPropInfo* sp = sameTable ? &p : Source.FindProp(p.Name);
    if (!sp || sp->Kind != p.Kind) continue;
    if (p.IsObject()) {
      TRemotable* target = NestedRecord(p, *this);
      TRemotable* from = NestedRecord(*sp, source);
      if (target && from) target->Assign(*from);
      continue;
    }
    p.Set(*this, sp->Get(Source));
  }
}

void TRemotable::DiffUpdate(const TRemotable& Reference, TRemotable& Target) const {
  if (&Target == &Reference) return;
  auto& self = const_cast<TRemotable&>(*this);
  auto& reference = const_cast<TRemotable&>(Reference);
  for (const TPropInfo& p : Props()) {
    if (p.Kind == TPropKind::Bytes) continue;
    if (p.IsObject()) {
      TRemotable* mine = NestedRecord(p, self);
      TRemotable* ref = NestedRecord(p, reference);
      TRemotable* target = NestedRecord(p, Target);
      if (mine && ref && target) mine->DiffUpdate(*ref, *target);
      continue;
    }
    TPropValue refValue = p.Get(Reference);
    if (refValue != p.Get(*this)) p.Set(Target, refValue);
  }
}

}  // namespace qs
