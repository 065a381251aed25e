// dialup-host: a command-line host for the dial-up plug-in. It loads the built plug-in the way
// a connection manager does (by path, CreatePlugin, SetContainer, Initialize, QueryInterface
// 0x4003), wires it to a simulated host and modem, and drives it: a demo, single commands, an
// interactive shell and scenario files. `dialup-host --help` lists everything.
#include "app/Commands.h"

int main(int argc, char** argv) { return dialup_host::Main(argc, argv); }
