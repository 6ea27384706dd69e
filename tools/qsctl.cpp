// qsctl: the command-line client of a core's command port.
//
//   qsctl [OPTIONS] SUBCOMMAND [ARGUMENTS]       rules, usage, live, settings ... (qsctl --help)
//   qsctl [OPTIONS] COMMAND [name=value ...]     raw mode: one command document, its payload as XML
//
// Raw values become elements under the document's root, in order:
//   name=text          a text element
//   @name=yyyy-mm-dd   a date element named "name"
//   name:xml=FRAGMENT  an element holding the XML elements of FRAGMENT (a record)
//   name:xml=@FILE     the same with the fragment read from FILE ("-": standard input)
//
// The password: --password (seen by every user in the process list, so qsctl warns), else
// --password-file, else the environment variable QS_PASSWORD, else the file that
// QS_PASSWORD_FILE names; a password file must be readable by its owner only.
//
// Exit status: 0 when the command succeeded, 1 when the core refused it (its message on
// standard error), 2 for usage, transport and login errors.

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
#include "common/Common.SecretFile.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "console/GUI.Ctrl.h"
#include "tools/Ctl.Commands.h"
#include "tools/Ctl.Fields.h"

namespace {

using qs::ctl::EUsage;

constexpr int kExitRefused = 1;
constexpr int kExitError = 2;

void PrintUsage(std::ostream& out) {
  out << "usage: qsctl [--host H] [--password P | --password-file F] [--json] SUBCOMMAND [ARGUMENTS]\n"
         "       qsctl [--host H] [--password P | --password-file F] COMMAND [name=value ...]\n"
         "\n"
         "  H: host name or address, optionally with :port (default localhost:8701; also QS_HOST)\n"
         "  the password may also come from QS_PASSWORD, or from the file QS_PASSWORD_FILE names\n"
         "  --json prints one JSON document instead of a table\n"
         "\n"
         "subcommands:\n"
      << qs::ctl::SubcommandUsage() << "\nrule fields (man qsctl for their forms):";
  for (const std::string& f : qs::ctl::RuleFieldNames()) out << " " << f << "=";
  out << "\n"
         "\n"
         "raw mode: COMMAND is a command name such as XmlGetRules (qsctl --raw-commands lists them);\n"
         "  values: name=text, @name=yyyy-mm-dd (a date), name:xml=FRAGMENT or name:xml=@FILE;\n"
         "  the answer's payload is printed as XML\n"
         "\n"
         "exit status: 0 done, 1 refused by the core, 2 usage, connection or login error\n";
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
  if (std::sscanf(Text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || !qs::TryEncodeDate(y, m, d, result))
    throw EUsage("\"" + Name + "\" needs a date as yyyy-mm-dd, not \"" + Text + "\"");
  return result;
}

struct TArguments {
  std::string Host = "localhost";
  std::string Password;
  bool Json = false;
  // Raw mode: the command and its values.
  qs::TXMLCommand Command = qs::TXMLCommand::XmlInvalidCommand;
  bool Raw = false;
  std::vector<std::string> Names;
  std::vector<qs::TCommandValue> Values;
  // Subcommand mode: the words and arguments.
  std::vector<std::string> Words;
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

enum class TParsed { psRun, psHelp, psRawCommands };

TParsed ParseArguments(int argc, char** argv, TArguments& Args) {
  bool passwordGiven = false;
  std::string passwordFile;
  if (const char* host = std::getenv("QS_HOST"); host && *host) Args.Host = host;
  int i = 1;
  for (; i < argc; ++i) {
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
    if (a == "--help" || a == "-h") return TParsed::psHelp;
    if (a == "--raw-commands") return TParsed::psRawCommands;
    if (option("--host", Args.Host)) continue;
    if (option("--password", Args.Password)) {
      passwordGiven = true;
      continue;
    }
    if (option("--password-file", passwordFile)) continue;
    if (a == "--json") {
      Args.Json = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) throw EUsage("unknown option " + a);
    break;
  }
  if (i >= argc) throw EUsage("no command given");
  const std::string word = argv[i];
  if (qs::ctl::IsSubcommandWord(word)) {
    for (; i < argc; ++i) {
      // --json may also follow the subcommand: qsctl rules list --json.
      if (std::string(argv[i]) == "--json") Args.Json = true;
      else Args.Words.emplace_back(argv[i]);
    }
  } else {
    if (Args.Json) throw EUsage("--json is for the subcommands; raw mode prints the answer as XML");
    Args.Raw = true;
    Args.Command = qs::XMLCommandFromName(word);
    if (Args.Command == qs::TXMLCommand::XmlInvalidCommand && word != "XmlInvalidCommand")
      throw EUsage("unknown command " + word + " (qsctl --help lists the subcommands)");
    for (++i; i < argc; ++i) AddValue(Args, argv[i]);
  }

  if (passwordGiven && !passwordFile.empty()) throw EUsage("give --password or --password-file, not both");
  if (passwordGiven) {
    if (!Args.Password.empty())
      std::cerr << "qsctl: warning: --password shows the password to every user of this machine in the process "
                   "list; use QS_PASSWORD or --password-file instead\n";
  } else if (!passwordFile.empty()) {
    Args.Password = qs::ReadSecretFile(passwordFile);
  } else if (const char* env = std::getenv("QS_PASSWORD")) {
    Args.Password = env;
  } else if (const char* file = std::getenv("QS_PASSWORD_FILE"); file && *file) {
    Args.Password = qs::ReadSecretFile(file);
  }
  return TParsed::psRun;
}

// The payload of the last answer: every element under the root before the envelope.
void PrintPayload(const std::string& Answer) {
  pugi::xml_document doc;
  if (!doc.load_string(Answer.c_str())) return;
  for (pugi::xml_node child : doc.child("root").children()) {
    const std::string name = child.name();
    if (name == "command" || name == "status") continue;
    child.print(std::cout, "  ", pugi::format_default, pugi::encoding_utf8);
  }
  std::cout.flush();
}

// The command of the last answer, for messages.
std::string AnsweredCommand(const qs::TGUIHttpClient& Client) {
  pugi::xml_document doc;
  if (!doc.load_string(Client.ResponseDocument().c_str())) return "the command";
  const std::string name = doc.child("root").child_value("command");
  return name.empty() ? "the command" : name;
}

int Run(const TArguments& Args) {
  qs::TCtrl ctrl;
  ctrl.Client.Host = Args.Host;
  ctrl.Client.Password = Args.Password;
  if (Args.Raw) {
    try {
      ctrl.Client.Execute(Args.Command, Args.Names, Args.Values);
    } catch (const qs::ESoftException& e) {
      PrintPayload(ctrl.Client.ResponseDocument());
      std::cerr << e.what() << "\n";
      return kExitRefused;
    }
    PrintPayload(ctrl.Client.ResponseDocument());
    return 0;
  }
  qs::ctl::TSession session{ctrl, std::cout, std::cin, Args.Json};
  try {
    qs::ctl::RunSubcommand(session, Args.Words);
  } catch (const qs::ESoftException& e) {
    std::cout.flush();
    std::cerr << "qsctl: the core refused " << AnsweredCommand(ctrl.Client) << ": " << e.what() << "\n";
    return kExitRefused;
  }
  std::cout.flush();
  return std::cout ? 0 : kExitError;
}

}  // namespace

int main(int argc, char** argv) {
  TArguments args;
  try {
    switch (ParseArguments(argc, argv, args)) {
      case TParsed::psHelp: PrintUsage(std::cout); return 0;
      case TParsed::psRawCommands:
        for (size_t c = 1; c < qs::kXMLCommandCount; ++c)
          std::cout << qs::XMLCommandToName(static_cast<qs::TXMLCommand>(c)) << "\n";
        return 0;
      case TParsed::psRun: break;
    }
  } catch (const std::exception& e) {
    std::cerr << "qsctl: " << e.what() << "\n(qsctl --help shows the usage)\n";
    return kExitError;
  }
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::cerr << "qsctl: " << e.what() << "\n";
    return kExitError;
  }
}
