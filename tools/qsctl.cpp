// qsctl: sends one command document to a core and prints the answer's payload as XML.
//
//   qsctl [--host H] [--password P] COMMAND [name=value ...]
//
// Values become elements under the document's root, in order:
//   name=text          a text element
//   @name=yyyy-mm-dd   a date element named "name"
//   name:xml=FRAGMENT  an element holding the XML elements of FRAGMENT (a record)
//   name:xml=@FILE     the same with the fragment read from FILE ("-": standard input)
// The password comes from --password or else from the environment variable QS_PASSWORD.
//
// Exit status: 0 when the command succeeded, 1 when the core refused it (its message on
// standard error), 2 for usage, transport and login errors.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/Common.DateUtil.h"
#include "common/Common.Exceptions.h"
#include "common/Common.HttpClient.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitError = 2;

// A failure that ends the program with kExitError.
struct EUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void PrintUsage(std::ostream& out) {
  out << "usage: qsctl [--host H] [--password P] COMMAND [name=value ...]\n"
         "  H: host name or address, optionally with :port (default localhost:8701)\n"
         "  values: name=text, @name=yyyy-mm-dd (a date), name:xml=FRAGMENT or name:xml=@FILE\n"
         "  the password may also come from the environment variable QS_PASSWORD\n";
}

std::string ReadFragmentFile(const std::string& Path) {
  if (Path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw EUsage("cannot read " + Path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

qs::TDateTime ParseDate(const std::string& Name, const std::string& Text) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  qs::TDateTime result = 0;
  if (std::sscanf(Text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
      !qs::TryEncodeDate(y, m, d, result))
    throw EUsage("\"" + Name + "\" needs a date as yyyy-mm-dd, not \"" + Text + "\"");
  return result;
}

struct TArguments {
  std::string Host = "localhost";
  std::string Password;
  bool PasswordGiven = false;
  qs::TXMLCommand Command = qs::TXMLCommand::XmlInvalidCommand;
  std::vector<std::string> Names;
  std::vector<qs::TCommandValue> Values;
};

void AddValue(TArguments& Args, const std::string& Arg) {
  const size_t eq = Arg.find('=');
  if (eq == std::string::npos || eq == 0) throw EUsage("expected name=value, got \"" + Arg + "\"");
  std::string name = Arg.substr(0, eq);
  const std::string value = Arg.substr(eq + 1);
  constexpr std::string_view kXml = ":xml";
  if (name.size() > kXml.size() && name.compare(name.size() - kXml.size(), kXml.size(), kXml) == 0) {
    name.resize(name.size() - kXml.size());
    std::string text = value.size() > 1 && value[0] == '@' ? ReadFragmentFile(value.substr(1)) : value;
    Args.Names.push_back(name);
    Args.Values.emplace_back(qs::TXMLFragment{std::move(text)});
  } else if (name[0] == '@') {
    if (name.size() == 1) throw EUsage("a date needs a name: \"" + Arg + "\"");
    Args.Values.emplace_back(ParseDate(name.substr(1), value));
    Args.Names.push_back(name);
  } else {
    Args.Names.push_back(name);
    Args.Values.emplace_back(value);
  }
}

// Returns false when only the help was asked for.
bool ParseArguments(int argc, char** argv, TArguments& Args) {
  bool haveCommand = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto option = [&](const char* Long, std::string& Target) {
      const std::string prefix = std::string(Long) + "=";
      if (a == Long) {
        if (i + 1 >= argc) throw EUsage(std::string(Long) + " needs a value");
        Target = argv[++i];
        return true;
      }
      if (a.rfind(prefix, 0) == 0) {
        Target = a.substr(prefix.size());
        return true;
      }
      return false;
    };
    if (!haveCommand) {
      if (a == "--help" || a == "-h") return false;
      if (option("--host", Args.Host)) continue;
      if (option("--password", Args.Password)) {
        Args.PasswordGiven = true;
        continue;
      }
      if (a.rfind("--", 0) == 0) throw EUsage("unknown option " + a);
      Args.Command = qs::XMLCommandFromName(a);
      if (Args.Command == qs::TXMLCommand::XmlInvalidCommand && a != "XmlInvalidCommand")
        throw EUsage("unknown command " + a);
      haveCommand = true;
      continue;
    }
    AddValue(Args, a);
  }
  if (!haveCommand) throw EUsage("no command given");
  if (!Args.PasswordGiven) {
    if (const char* env = std::getenv("QS_PASSWORD")) Args.Password = env;
  }
  return true;
}

// The payload: every element under the root before the envelope.
void PrintPayload(const qs::TCMDReader& Reader) {
  for (pugi::xml_node child : Reader.RootNode.children()) {
    const std::string name = child.name();
    if (name == "command" || name == "status") continue;
    child.print(std::cout, "  ", pugi::format_default, pugi::encoding_utf8);
  }
  std::cout.flush();
}

int Run(const TArguments& Args) {
  std::string document;
  {
    qs::TCMDWriter writer(document);
    qs::WriteCommandRequest(writer, Args.Command, Args.Names, Args.Values);
  }
  const qs::TCommandHost host = qs::ParseCommandHost(Args.Host);

  httplib::Client client(host.Name, host.Port);
  client.set_keep_alive(true);
  client.set_compress(false);    // the body is packed here, or not at all for localhost
  client.set_decompress(false);  // likewise the answer
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(300, 0);  // a backup of a large database takes a while
  client.set_write_timeout(60, 0);
  client.set_basic_auth(qs::kCommandUser, Args.Password);
  httplib::Headers headers;
  if (!host.Local) {
    headers.emplace("Content-Encoding", "gzip");
    headers.emplace("Accept-Encoding", "gzip");
  }
  const std::string body = qs::EncodeCommandBody(document, host.Local);
  const httplib::Result result = client.Post("/", headers, body, "text/xml");
  if (!result)
    throw qs::ECommandHttpError("cannot reach " + host.Address + ": " + httplib::to_string(result.error()));
  qs::CheckCommandStatus(result->status);

  const std::string answer =
      qs::DecodeCommandAnswer(result->body, result->get_header_value("Content-Encoding"));
  qs::TCMDReader reader(answer);
  try {
    qs::ReadCommandAnswer(reader);
  } catch (const qs::ESoftException& e) {
    PrintPayload(reader);
    std::cerr << e.what() << "\n";
    return kExitRefused;
  }
  PrintPayload(reader);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TArguments args;
  try {
    if (!ParseArguments(argc, argv, args)) {
      PrintUsage(std::cout);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "qsctl: " << e.what() << "\n";
    PrintUsage(std::cerr);
    return kExitError;
  }
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::cerr << "qsctl: " << e.what() << "\n";
    return kExitError;
  }
}
