// Every program is this main with its own extension name.
#include "chat/macros.h"
#include "extensions/entries.h"
#include "host/program.h"

int main(int argc, char** argv) {
    torvel::register_all_extensions();
    // The files the config file names are checked as it is.
    return torvel::run_program(argc, argv, TORVEL_EXTENSION, torvel::load_macro_tables);
}
