#include "core/store/Core.ManagedList.h"

#include "common/Common.Exceptions.h"

namespace qs {

const TPropInfo& FindPropPath(const TRemotable& Item, std::string_view Path, const TRemotable*& Owner) {
  const TRemotable* obj = &Item;
  std::string_view rest = Path;
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    const TPropInfo* info = obj->FindProp(part);
    if (!info) throw EHardException(Format("No published property %s", std::string(Path).c_str()));
    if (dot == std::string_view::npos) {
      if (info->IsObject()) throw EHardException(Format("Property %s is not a simple value", std::string(Path).c_str()));
      Owner = obj;
      return *info;
    }
    // Object() only hands out the address of the nested record; it does not change it.
    const TPropObject nested = info->Object(const_cast<TRemotable&>(*obj));
    const auto* record = std::get_if<TRemotable*>(&nested);
    if (!record || !*record) throw EHardException(Format("Property %s is not a record", std::string(part).c_str()));
    obj = *record;
    rest = rest.substr(dot + 1);
  }
}

TPropValue GetPropPath(const TRemotable& Item, std::string_view Path) {
  const TRemotable* owner = nullptr;
  const TPropInfo& info = FindPropPath(Item, Path, owner);
  return info.Get(*owner);
}

void SetPropPath(TRemotable& Item, std::string_view Path, const TPropValue& Value) {
  const TRemotable* owner = nullptr;
  const TPropInfo& info = FindPropPath(Item, Path, owner);
  info.Set(const_cast<TRemotable&>(*owner), Value);
}

void BindPropValue(TSQLiteDB& DB, int Index, TPropKind Kind, const TPropValue& Value) {
  if (std::holds_alternative<std::monostate>(Value)) return DB.ParamSetNull(Index);
  switch (Kind) {
    case TPropKind::Date: return DB.SetParamAsDate(Index, PropAsDouble(Value));
    case TPropKind::DateTime: return DB.SetParamAsDateTime(Index, PropAsDouble(Value));
    default: return DB.SetParamAsValue(Index, Value);
  }
}

std::string BuildSelectSQL(const std::string& Table, const std::string& OrderBy) {
  return "SELECT * FROM\n" + Table + "\nORDER BY\n" + OrderBy;
}

std::string BuildInsertSQL(const std::string& Table, const std::vector<std::string>& Columns) {
  std::string names, params;
  for (const std::string& c : Columns) {
    if (!names.empty()) {
      names += ",\n";
      params += ",\n";
    }
    names += c;
    params += ":" + c;
  }
  return "INSERT INTO\n" + Table + "\n(\n" + names + "\n) VALUES (\n" + params + "\n)";
}

std::string BuildUpdateSQL(const std::string& Table, const std::vector<std::string>& Columns) {
  std::string sets;
  for (const std::string& c : Columns) {
    if (!sets.empty()) sets += ",\n";
    sets += c + " = :" + c;
  }
  return "UPDATE\n" + Table + "\nSET\n" + sets + "\nWHERE ID = :ID";
}

}  // namespace qs
