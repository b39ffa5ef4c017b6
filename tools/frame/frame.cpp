#include "frame.h"

#include <Magick++.h>

#include <iostream>
#include <new>

#include "fatal.h"

const char* const program_message = "Image alignment program";
const char* const program_version = "0.001";

int run_program(int argc, char** argv, const std::function<int()>& body)
{
    (void)argc;
    Magick::InitializeMagick(argv && argv[0] ? argv[0] : nullptr);
    try {
        return body();
    } catch (TCLAP::ArgException& e) {
        std::cout << "ERROR: " << e.error() << " for arg " << e.argId() << "\n";
    } catch (Magick::Exception& e) {
        std::cout << "ERROR " << e.what() << "\n";
    } catch (DbException& e) {
        std::cout << "ERROR " << e.what() << "\n";
    } catch (std::bad_alloc&) {
        std::cout << "ERROR out of memory\n";
    }
    std::cout.flush();
    return 1;
}

TCLAP::ValueArg<std::string> database_option(const char* flag, const char* desc,
                                             const char* typelabel)
{
    return TCLAP::ValueArg<std::string>(flag, "db", desc, true, "", typelabel);
}

void open_database(bdbenv& env, const std::string& dir, std::initializer_list<dbtable*> tables)
{
    env.open(dir);
    for (dbtable* t : tables)
        t->init(env.envptr());
    for (dbtable* t : tables)
        env.adddb(t);
    env.cleanlog();
}

void open_record_files(bdbenv& env, int mode, std::initializer_list<dbtmpfeature*> opening,
                       std::initializer_list<dbtmpfeature*> registering)
{
    for (dbtmpfeature* f : opening)
        if (f->init(env.envptr(), mode) != 0)
            fatal_exit(1);
    for (dbtmpfeature* f : registering)
        env.adddb(f);
}

void close_database(bdbenv& env, std::initializer_list<dbtable*> tables)
{
    for (dbtable* t : tables)
        t->close();
    env.close();
}
