// The program's process-wide objects, made once by the start and handed down by reference: the
// updater (with its blocking pool). Declared before the bridge thread, so it goes after it: every
// task that uses one of them has ended when the program ends them, threads joined.
#pragma once

#include "client-vh/update/program_updater.h"

namespace larkspool::client_host {

struct ProgramMaking {
  client_vh::UpdateService update;  // the service the updater asks
};

class Program {
 public:
  explicit Program(ProgramMaking making);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  client_vh::ProgramUpdater& updater() { return updater_; }

 private:
  client_vh::ProgramUpdater updater_;
};

}  // namespace larkspool::client_host
