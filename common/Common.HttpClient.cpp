#include "common/Common.HttpClient.h"

#include <algorithm>
#include <cctype>

#include "common/Common.Exceptions.h"
#include "common/Common.Types.h"
#include "common/IPUtil.h"

namespace qs {

namespace {

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A port as typed after the last ":": digits only, 0 to 65535.
bool ParsePort(const std::string& Text, uint16_t& Port) {
  if (Text.empty() || Text.size() > 5 ||
      !std::all_of(Text.begin(), Text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const unsigned long v = std::stoul(Text);
  if (v > 65535) return false;
  Port = static_cast<uint16_t>(v);
  return true;
}

void WriteFragment(TCMDWriter& Writer, const std::string& Name, const TXMLFragment& Fragment) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(
      Fragment.Text.data(), Fragment.Text.size(), pugi::parse_default | pugi::parse_fragment,
      pugi::encoding_utf8);
  if (!parsed)
    throw EStreamError(Format("Invalid XML in \"%s\": %s", Name.c_str(), parsed.description()));
  TXMLNodeScope scope(Writer);
  Writer.OpenElement(Name);
  for (pugi::xml_node child : doc.children()) Writer.CurrentNode.append_copy(child);
}

}  // namespace

void WriteCommandRequest(TCMDWriter& Writer, TXMLCommand Command,
                         const std::vector<std::string>& Names,
                         const std::vector<TCommandValue>& Values) {
  if (Names.size() != Values.size())
    throw std::invalid_argument("WriteCommandRequest: names and values differ in number");
  Writer.Reset();
  Writer.Command = Command;
  Writer.Status = false;
  Writer.Message.clear();
  Writer.ResetToRoot();
  for (size_t i = 0; i < Names.size(); ++i) {
    const std::string& name = Names[i];
    const TCommandValue& value = Values[i];
    if (!name.empty() && name[0] == '@') {
      const double* date = std::get_if<double>(&value);
      if (!date) throw std::invalid_argument("WriteCommandRequest: \"" + name + "\" needs a date");
      Writer.WriteDate(name.substr(1), *date);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int32_t>) {
            Writer.WriteInteger(name, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            Writer.WriteBoolean(name, v);
          } else if constexpr (std::is_same_v<T, double>) {
            Writer.WriteFloat(name, v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            Writer.WriteInt64(name, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            Writer.WriteText(name, v);
          } else if constexpr (std::is_same_v<T, std::reference_wrapper<const TRemotable>>) {
            TXMLNodeScope scope(Writer);
            Writer.OpenElement(name);
            v.get().SaveToXML(Writer);
          } else if constexpr (std::is_same_v<T, std::reference_wrapper<const IXMLSaveLoad>>) {
            v.get().SaveToXML(Writer, name);
          } else {
            WriteFragment(Writer, name, v);
          }
        },
        value);
  }
  Writer.Finish();
}

TCommandHost ParseCommandHost(const std::string& Host) {
  TCommandHost result;
  std::string address = IsValidIPv6Str(Host) ? "[" + Host + "]" : Host;
  const size_t colon = address.rfind(':');
  uint16_t port = 0;
  if (colon == std::string::npos || !ParsePort(address.substr(colon + 1), port))
    address += ":" + std::to_string(kDefaultCommandPort);
  result.Address = address;

  const size_t last = address.rfind(':');
  ParsePort(address.substr(last + 1), result.Port);
  std::string name = address.substr(0, last);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  result.Name = name;
  result.Local = SameText(name, "localhost");
  return result;
}

std::string EncodeCommandBody(const std::string& Document, bool Local) {
  if (Local) return Document;
  std::string packed;
  GzipPack(Document, packed);
  return packed;
}

std::string DecodeCommandAnswer(const std::string& Body, const std::string& ContentEncoding) {
  if (!SameText(ContentEncoding, "gzip")) return Body;
  std::string plain;
  GzipUnpack(Body, plain);
  return plain;
}

void CheckCommandStatus(int Status) {
  if (Status == 200) return;
  if (Status == 403) throw ECommandHttpError(kLoginFailed, Status);
  const char* reason = "";
  switch (Status) {
    case 400: reason = " Bad Request"; break;
    case 401: reason = " Unauthorized"; break;
    case 404: reason = " Not Found"; break;
    case 405: reason = " Method Not Allowed"; break;
    case 413: reason = " Payload Too Large"; break;
    case 500: reason = " Internal Server Error"; break;
    case 503: reason = " Service Unavailable"; break;
    default: break;
  }
  throw ECommandHttpError(Format("HTTP/1.1 %d%s", Status, reason), Status);
}

void ReadCommandAnswer(TCMDReader& Reader) {
  Reader.Start();
  if (!Reader.Status) throw ESoftException(Reader.Message);
}

}  // namespace qs
