// The process entry.
#include "client-host/program_run.h"

int main(int argc, char** argv) { larkspool::client_host::run_program(argc, argv); }
