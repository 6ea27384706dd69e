#pragma once
// The subcommands of qsctl: one row each (words, usage, help, handler), so the dispatch, the
// help text and the completion lists all come from one table.
//
// A handler talks to the core through the console's command facade and prints a table, a
// message, or with --json one JSON document. Failures travel as exceptions: EUsage for a
// command line that cannot be carried out, ESoftException with the core's message for a
// refusal, ECommandHttpError for transport and login errors; main turns them into exit codes.

#include <iosfwd>
#include <string>
#include <vector>

#include "console/GUI.Ctrl.h"
#include "tools/Ctl.Fields.h"

namespace qs::ctl {

struct TSession {
  TCtrl& Ctrl;
  std::ostream& Out;
  std::istream& In;
  bool Json = false;
};

struct TCommand {
  const char* Word;     // "rules"
  const char* SubWord;  // "add", or "" for a command without subcommands
  const char* Usage;    // the arguments after the words
  const char* Help;
  void (*Run)(TSession& Session, const std::vector<std::string>& Args);
  bool Default = false;  // the subcommand run when only the word is given ("rules" is "rules list")
};

const std::vector<TCommand>& Commands();

// True when Word starts a subcommand (otherwise it is a raw command name).
bool IsSubcommandWord(const std::string& Word);

// Finds the row for the words at the front of Args and runs it with the rest. Raises EUsage
// for unknown words.
void RunSubcommand(TSession& Session, const std::vector<std::string>& Args);

// The usage lines of every subcommand.
std::string SubcommandUsage();

}  // namespace qs::ctl
