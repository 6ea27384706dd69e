#include "tools/Ctl.Output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/Common.DateUtil.h"
#include "common/Common.Settings.h"
#include "common/Common.Streaming.h"
#include "tools/Ctl.Fields.h"

namespace qs::ctl {

// ---- table -------------------------------------------------------------------------------------

TTable::TTable(std::vector<TColumn> Columns) : FColumns(std::move(Columns)) {}

void TTable::AddRow(std::vector<std::string> Cells) {
  Cells.resize(FColumns.size());
  FRows.push_back(std::move(Cells));
}

void TTable::Print(std::ostream& Out) const {
  std::vector<size_t> width(FColumns.size());
  for (size_t c = 0; c < FColumns.size(); ++c) {
    width[c] = FColumns[c].Heading.size();
    for (const auto& row : FRows) width[c] = std::max(width[c], row[c].size());
  }
  const auto line = [&](const std::vector<std::string>& Cells) {
    std::string text;
    for (size_t c = 0; c < Cells.size(); ++c) {
      const bool last = c + 1 == Cells.size();
      const size_t pad = width[c] - Cells[c].size();
      if (FColumns[c].Align == TAlign::alRight) text.append(pad, ' ').append(Cells[c]);
      else text.append(Cells[c]).append(last ? 0 : pad, ' ');
      if (!last) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    Out << text << "\n";
  };
  std::vector<std::string> headings;
  for (const auto& c : FColumns) headings.push_back(c.Heading);
  line(headings);
  for (const auto& row : FRows) line(row);
}

// ---- JSON --------------------------------------------------------------------------------------

std::string JsonQuote(std::string_view Text) {
  std::string out = "\"";
  for (const char ch : Text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;  // UTF-8 passes unchanged
        }
    }
  }
  return out + "\"";
}

TJsonWriter::~TJsonWriter() {
  if (FWritten) FOut << "\n";
}

void TJsonWriter::BeforeValue() {
  FWritten = true;
  if (FAfterKey) {
    FAfterKey = false;
    return;
  }
  if (!FHasMember.empty()) {
    if (FHasMember.back()) FOut << ",";
    FHasMember.back() = true;
  }
}

TJsonWriter& TJsonWriter::BeginObject() {
  BeforeValue();
  FOut << "{";
  FHasMember.push_back(false);
  return *this;
}

TJsonWriter& TJsonWriter::EndObject() {
  FHasMember.pop_back();
  FOut << "}";
  return *this;
}

TJsonWriter& TJsonWriter::BeginArray() {
  BeforeValue();
  FOut << "[";
  FHasMember.push_back(false);
  return *this;
}

TJsonWriter& TJsonWriter::EndArray() {
  FHasMember.pop_back();
  FOut << "]";
  return *this;
}

TJsonWriter& TJsonWriter::Key(std::string_view Name) {
  BeforeValue();
  FOut << JsonQuote(Name) << ":";
  FAfterKey = true;
  return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view Text) {
  BeforeValue();
  FOut << JsonQuote(Text);
  return *this;
}

TJsonWriter& TJsonWriter::Int(int64_t Value) {
  BeforeValue();
  FOut << Value;
  return *this;
}

TJsonWriter& TJsonWriter::UInt(uint64_t Value) {
  BeforeValue();
  FOut << Value;
  return *this;
}

TJsonWriter& TJsonWriter::Double(double Value) {
  BeforeValue();
  if (!std::isfinite(Value)) {
    FOut << "null";
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", Value);
    FOut << buf;
  }
  return *this;
}

TJsonWriter& TJsonWriter::Bool(bool Value) {
  BeforeValue();
  FOut << (Value ? "true" : "false");
  return *this;
}

TJsonWriter& TJsonWriter::Null() {
  BeforeValue();
  FOut << "null";
  return *this;
}

namespace {

// An element and its children as JSON: a leaf as its text, else an object, or an array when
// it is a list (its children share one name, or it has none and AsList says so).
void WriteXmlNode(TJsonWriter& Json, const pugi::xml_node& Node, bool AsList) {
  const auto children = Node.children();
  if (children.begin() == children.end() && !AsList) {
    Json.String(Node.text().get());
    return;
  }
  if (AsList) {
    Json.BeginArray();
    for (pugi::xml_node child : Node.children()) WriteXmlNode(Json, child, false);
    Json.EndArray();
    return;
  }
  if (Node.first_child().type() == pugi::node_pcdata) {
    Json.String(Node.text().get());
    return;
  }
  Json.BeginObject();
  for (pugi::xml_node child : Node.children()) {
    Json.Key(child.name());
    WriteXmlNode(Json, child, false);
  }
  Json.EndObject();
}

void WriteProp(TJsonWriter& Json, const TRemotable& Record, const TPropInfo& Prop) {
  if (Prop.IsObject()) {
    const TPropObject object = Prop.Object(const_cast<TRemotable&>(Record));
    if (const auto* nested = std::get_if<TRemotable*>(&object)) {
      WriteRecord(Json, **nested);
    } else if (const auto* lines = std::get_if<TStringList*>(&object)) {
      Json.BeginArray();
      for (const std::string& l : **lines) Json.String(l);
      Json.EndArray();
    } else if (const auto* list = std::get_if<IXMLSaveLoad*>(&object)) {
      std::string xml;
      {
        TXMLWriter writer(xml);
        (*list)->SaveToXML(writer, Prop.ElementName);
        WriteXmlNode(Json, writer.RootNode.child(Prop.ElementName.c_str()), true);
      }
    } else {
      Json.Null();
    }
    return;
  }
  const TPropValue value = Prop.Get(Record);
  switch (Prop.Kind) {
    case TPropKind::Boolean: Json.Bool(PropAsInt64(value) != 0); break;
    case TPropKind::Integer:
    case TPropKind::Enumeration:
    case TPropKind::Char:
    case TPropKind::Set:
    case TPropKind::Int64: Json.Int(PropAsInt64(value)); break;
    case TPropKind::Cardinal:
    case TPropKind::UInt64: Json.UInt(PropAsUInt64(value)); break;
    case TPropKind::Float: Json.Double(PropAsDouble(value)); break;
    case TPropKind::Date: Json.String(DateToISO(PropAsDouble(value))); break;
    case TPropKind::DateTime: Json.String(DateTimeToISO(PropAsDouble(value))); break;
    case TPropKind::String:
      // A password is never printed; whether one is set is.
      if (IsSecretPath(Prop.ElementName)) Json.String(PropAsString(value).empty() ? "" : kHiddenSecret);
      else Json.String(PropAsString(value));
      break;
    case TPropKind::Bytes: Json.String(Base64Encode(PropAsBytes(value))); break;
    case TPropKind::Object: break;
  }
}

}  // namespace

void WriteRecord(TJsonWriter& Json, const TRemotable& Record, const std::vector<std::string>& Skip,
                 const std::function<void(TJsonWriter&)>& Extra) {
  Json.BeginObject();
  for (const TPropInfo& prop : Record.Props()) {
    if (std::find(Skip.begin(), Skip.end(), prop.ElementName) != Skip.end()) continue;
    Json.Key(prop.ElementName);
    WriteProp(Json, Record, prop);
  }
  if (Extra) Extra(Json);
  Json.EndObject();
}

std::string SizeText(uint64_t Bytes) { return FormatByteValue(Bytes, TValueFormat::vfAuto, false); }

std::string RateText(uint64_t BytesPerSecond) { return SizeText(BytesPerSecond) + "/s"; }

}  // namespace qs::ctl
