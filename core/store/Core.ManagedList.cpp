/*
 * Resolves dotted property paths to the record that holds the value, binds values to statement
 * parameters, builds the SQL text and puts constraint failures into words. The list template's
 * property columns go through FindPropPath and BindPropValue, filling the named parameters that
 * the INSERT and UPDATE builders write as a colon and the column name. When a statement fails, the
 * template asks IsSchemaConstraint first and hands only accepted failures to ConstraintMessage, so
 * both must recognize the same message prefixes. No state is kept between calls.
 */
#include "core/store/Core.ManagedList.h"

#include <algorithm>
#include <cctype>

#include "common/Common.Exceptions.h"

namespace qs {

// Owner is set only on success and points into Item, so it is valid no longer than Item is. For
// "SrcAddr.AddrType" the first pass steps into SrcAddr and the second returns AddrType with Owner
// at the nested record; the result must be used with Owner, not with Item.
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
    // get_if gives null when the property holds another kind of object, and the record pointer
    // itself may be null; either ends the walk before it is followed.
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
  // Casting const away is valid here because owner was reached from Item, which the caller passed
  // as modifiable.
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

namespace {

// Column appears in Text as a whole word ("RATE_IN" is not in "INITIAL_RATE_IN").
bool NamesColumn(const std::string& Text, const std::string& Column) {
  const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // The search resumes one character after a hit, so an embedded name does not hide a later whole
  // one: for RATE_IN in "INITIAL_RATE_IN > RATE_IN" the hit at 8 follows an underscore and fails,
  // the one at 18 counts.
  for (size_t at = Text.find(Column); at != std::string::npos; at = Text.find(Column, at + 1)) {
    const size_t end = at + Column.size();
    if ((at == 0 || !isWord(Text[at - 1])) && (end == Text.size() || !isWord(Text[end]))) return true;
  }
  return false;
}

std::string JoinAnd(const std::vector<std::string>& Parts) {
  std::string out;
  for (size_t i = 0; i < Parts.size(); ++i) {
    // Three parts give "A, B and C", two give "A and B".
    if (i > 0) out += i + 1 == Parts.size() ? " and " : ", ";
    out += Parts[i];
  }
  return out;
}

}  // namespace

// The text must begin with one of these kinds; for any other constraint failure the answer is
// false and the list rethrows the original exception.
bool IsSchemaConstraint(const ESQLiteException& E) {
  if (!E.IsConstraint()) return false;
  for (const char* kind : {"NOT NULL constraint", "CHECK constraint", "UNIQUE constraint", "FOREIGN KEY constraint"})
    if (E.Detail().rfind(kind, 0) == 0) return true;
  return false;
}

std::string ConstraintMessage(const std::string& Kind, const std::string& Record,
                              const std::vector<std::pair<std::string, std::string>>& Columns,
                              const std::string& Detail, bool Deleting) {
  std::string who = Kind;
  if (!who.empty()) who[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(who[0])));
  if (!Record.empty()) who += " " + Record;
  std::vector<std::string> properties;
  // Names come in the order of Columns, each property once. The two columns of a value pair share
  // a property, so a CHECK naming just those two counts as one property and gets the single-value
  // wording below.
  for (const auto& [column, property] : Columns)
    if (NamesColumn(Detail, column) && std::find(properties.begin(), properties.end(), property) == properties.end())
      properties.push_back(property);
  const auto startsWith = [&](const char* Prefix) { return Detail.rfind(Prefix, 0) == 0; };
  if (startsWith("NOT NULL"))
    return properties.empty() ? who + ": a value is missing" : who + ": " + JoinAnd(properties) + " must not be empty";
  if (startsWith("CHECK")) {
    if (properties.size() >= 2) return who + ": " + JoinAnd(properties) + " do not fit together";
    if (properties.size() == 1) return who + ": " + properties.front() + " has a value the database does not take";
    return who + ": a value is not one the database takes";
  }
  if (startsWith("UNIQUE"))
    return who + ": another " + Kind + " has the same " + (properties.empty() ? "key" : JoinAnd(properties));
  if (startsWith("FOREIGN KEY"))
    return Deleting ? who + " is still used by other records" : who + " refers to a record that does not exist";
  return who + " cannot be stored: " + Detail;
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

// The row is chosen by :ID, which the caller binds apart from the columns. An ID without a row
// matches nothing, which SQL does not treat as an error.
std::string BuildUpdateSQL(const std::string& Table, const std::vector<std::string>& Columns) {
  std::string sets;
  for (const std::string& c : Columns) {
    if (!sets.empty()) sets += ",\n";
    sets += c + " = :" + c;
  }
  return "UPDATE\n" + Table + "\nSET\n" + sets + "\nWHERE ID = :ID";
}

}  // namespace qs
