#include "pictureset.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>

#include "fatal.h"
#include "picturefile.h"

namespace {

std::atomic<pictureset*> openset{nullptr};

}  // namespace

pictureset::pictureset() : failed_(false), open_(true)
{
    openset = this;
    set_fatal_discard(&pictureset::onfatal);
}

pictureset::~pictureset()
{
    if (open_)
        discard();
}

pictureset* pictureset::opened()
{
    return openset;
}

void pictureset::close()
{
    if (!open_)
        return;
    open_ = false;
    set_fatal_discard(nullptr);
    pictureset* self = this;
    openset.compare_exchange_strong(self, nullptr);
}

void pictureset::stage(Magick::Image& picture, const std::string& format, const std::string& path)
{
    replacefile* target = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const std::unique_ptr<replacefile>& f : staged_)
            if (f->path() == path)
                target = f.get();
        if (target == nullptr) {
            // Known before the file is made, so that fatal_exit finds it.
            staged_.emplace_back(new replacefile(path));
            target = staged_.back().get();
        }
    }
    std::exception_ptr warning;
    try {
        warning = write_picture_as(picture, format, target->partial());
        if (target->flush() != 0)
            throw Magick::ErrorBlob(target->error());
        // What no rename can replace is found now, before any picture of the set
        // has replaced its earlier one.
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
            throw Magick::ErrorBlob("cannot replace " + path + ": " + std::strerror(EISDIR));
    } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        target->discard();
        throw;
    }
    if (warning)
        std::rethrow_exception(warning);
}

int pictureset::commit(std::ostream& log)
{
    close();
    std::lock_guard<std::mutex> hold(lock_);
    if (failed_) {
        removepartials();
        return -1;
    }
    std::set<std::string> directories;
    for (size_t k = 0; k < staged_.size(); k++) {
        replacefile& f = *staged_[k];
        if (f.place() != 0) {
            log << "ERROR writing " << f.path() << ": " << f.error() << "\n";
            removepartials();
            return -1;
        }
        directories.insert(f.directory());
    }
    // The renames reach the disk with their directories.
    for (const std::string& dir : directories)
        sync_directory(dir);
    staged_.clear();
    return 0;
}

void pictureset::discard()
{
    close();
    std::lock_guard<std::mutex> hold(lock_);
    removepartials();
}

void pictureset::removepartials()
{
    // A file already placed or removed is left alone.
    for (const std::unique_ptr<replacefile>& f : staged_)
        f->discard();
    staged_.clear();
}

void pictureset::onfatal()
{
    pictureset* set = openset;
    if (set == nullptr)
        return;
    // The files only: a thread that is writing one keeps its entry until the process
    // ends, a moment later.
    std::lock_guard<std::mutex> hold(set->lock_);
    for (const std::unique_ptr<replacefile>& f : set->staged_)
        std::remove(f->partial().c_str());
}
