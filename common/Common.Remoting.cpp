#include "common/Common.Remoting.h"

#include <stdexcept>

namespace qs {

namespace detail {

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace detail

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
