// score-node: one scoring worker. Connects to the work distributor at the address
// and port given on the command line and answers its jobs until the distributor
// stops it (status 0) or the connection fails (an "ERROR " line, status 1). Opens
// no database.

#include "clusterworker.h"
#include "frame.h"

int main(int argc, char** argv)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> listen("l", "listen", "ip to listen on", true, "", "ip");
        TCLAP::ValueArg<int> port("p", "port", "port to listen on", true, 4000, "port");
        cmd.add(listen);
        cmd.add(port);
        clusterworker worker;
        cmd.parse(argc, argv);
        // Both options name the distributor to connect to; the tool listens on nothing.
        worker.init(listen.getValue(), port.getValue());
        return worker.start(0) == 0 ? 0 : 1;
    });
}
