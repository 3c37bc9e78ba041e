// The quillcert commands; each returns its exit code (cli.h).
#pragma once

#include "cli.h"

namespace quillcert {

int Add(const Args& args);
int ImportPfx(const Args& args);
int List(const Args& args);
int Show(const Args& args);
int Delete(const Args& args);
int AddTokenCerts(const Args& args);
int ShowJournal(const Args& args);
int Doctor(const Args& args);
int Origins(const Args& args);
int Keys(const Args& args);

}  // namespace quillcert
