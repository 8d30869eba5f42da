// Every program is this main with its own extension name.
#include "extensions/entries.h"
#include "host/program.h"

int main(int argc, char** argv) {
    torvel::register_all_extensions();
    return torvel::run_program(argc, argv, TORVEL_EXTENSION);
}
