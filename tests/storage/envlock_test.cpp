// What the region files of an environment directory mean, and who removes them:
// the last user to close cleanly; a process ending on an error when it leaves
// nothing for recovery to put right; otherwise the next user, who recovers.
#include "envlock.h"

#include <gtest/gtest.h>

#include <db_cxx.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "bdbenv.h"
#include "dbtable.h"
#include "plaintable.h"
#include "tempdir.h"

namespace {

const char* const kRecovering = " was left open by an earlier run: recovering it\n";

// Stores key -> value in "plain.db", committed.
void put(bdbenv& env, plaintable& t, const std::string& key, const std::string& value, DbTxn* txn = nullptr)
{
    Dbt k(const_cast<char*>(key.data()), (u_int32_t)key.size());
    Dbt v(const_cast<char*>(value.data()), (u_int32_t)value.size());
    t.db->put(txn, &k, &v, 0);
    (void)env;
}

// The value stored under key in "plain.db" of dir, or "" when there is none.
std::string stored(const std::string& dir, const std::string& key)
{
    stdout_capture quiet;
    bdbenv env;
    env.open(dir);
    plaintable t("plain.db");
    t.init(env.envptr());
    env.adddb(&t);
    Dbt k(const_cast<char*>(key.data()), (u_int32_t)key.size()), v;
    v.set_flags(DB_DBT_MALLOC);
    std::string value;
    if (t.db->get(nullptr, &k, &v, 0) == 0) {
        value.assign(static_cast<char*>(v.get_data()), v.get_size());
        free(v.get_data());
    }
    env.close();
    return value;
}

// Sends a child's standard output nowhere: it ends without destructors, so a
// capture file would be left behind.
void quiet_child()
{
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// Runs work in a child process that then ends at once, as fatal_exit ends it;
// returns its exit status.
int child(const std::function<void()>& work)
{
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        quiet_child();
        work();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Regions, GoWithTheLastUserToClose)
{
    tempdir dir;
    stdout_capture quiet;
    bdbenv first, second;
    first.open(dir.path());
    second.open(dir.path());
    first.close();
    EXPECT_TRUE(bdbenv::hasregions(dir.path()));  // the second still uses them
    second.close();
    EXPECT_FALSE(bdbenv::hasregions(dir.path()));
}

TEST(Regions, LeftBehindAreRecoveredOnceByTheNextSoleUser)
{
    tempdir dir;
    // A writer that committed and logged a record, then ended without closing.
    ASSERT_EQ(child([&] {
                  bdbenv env;
                  if (envlock::take(dir.path(), true) != 0)
                      _exit(3);
                  env.open(dir.path());
                  plaintable t("plain.db");
                  t.init(env.envptr());
                  put(env, t, "kept", "before");
                  env.envptr()->log_flush(nullptr);
              }),
              0);
    ASSERT_TRUE(bdbenv::hasregions(dir.path()));

    std::string said;
    {
        stdout_capture cap;
        ASSERT_EQ(envlock::take(dir.path(), false), 0);
        ASSERT_EQ(envlock::take(dir.path(), false), 0);  // held already: nothing more to do
        said = cap.text();
    }
    EXPECT_EQ(said, "database " + dir.path() + kRecovering);
    EXPECT_FALSE(bdbenv::hasregions(dir.path()));
    envlock::release(dir.path());
    envlock::release(dir.path());
    EXPECT_EQ(stored(dir.path(), "kept"), "before");
}

TEST(Regions, OfALiveUserAreLeftAlone)
{
    tempdir dir;
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    std::cout.flush();
    const pid_t reader = fork();
    if (reader == 0) {
        close(done[1]);
        quiet_child();
        bdbenv env;
        if (envlock::take(dir.path(), false) != 0)
            _exit(3);
        env.open(dir.path());
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
            _exit(4);
        env.close();
        envlock::release(dir.path());
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_TRUE(bdbenv::hasregions(dir.path()));

    std::string said;
    {
        stdout_capture cap;
        EXPECT_EQ(envlock::take(dir.path(), false), 0);  // another reader joins
        envlock::release(dir.path());
        EXPECT_EQ(envlock::take(dir.path(), true), -1);  // a writer does not
        said = cap.text();
    }
    EXPECT_EQ(said, "ERROR database " + dir.path() + " is in use by another program\n");
    EXPECT_TRUE(bdbenv::hasregions(dir.path()));

    close(done[1]);
    int st = 0;
    waitpid(reader, &st, 0);
    close(ready[0]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(bdbenv::hasregions(dir.path()));  // the reader closed last
}

// A process ending on an error: an environment in no transaction is checkpointed
// and its regions go, its committed record in the file; one in a transaction keeps
// them, and the next user's recovery takes the unfinished change out.
TEST(Regions, OfAProcessEndingOnAnErrorGoWhenNothingIsUnfinished)
{
    for (bool intransaction : {false, true}) {
        SCOPED_TRACE(intransaction ? "in a transaction" : "in none");
        tempdir dir;
        ASSERT_EQ(child([&] {
                      bdbenv env;
                      if (envlock::take(dir.path(), true) != 0)
                          _exit(3);
                      env.open(dir.path());
                      plaintable t("plain.db");
                      t.init(env.envptr());
                      put(env, t, "kept", "committed");
                      DbTxn* txn = nullptr;
                      if (intransaction) {
                          env.envptr()->txn_begin(nullptr, &txn, 0);
                          put(env, t, "unfinished", "value", txn);
                      }
                      bdbenv::abandonall();
                  }),
                  0);
        EXPECT_EQ(bdbenv::hasregions(dir.path()), intransaction);
        std::string said;
        {
            stdout_capture cap;
            ASSERT_EQ(envlock::take(dir.path(), false), 0);
            envlock::release(dir.path());
            said = cap.text();
        }
        EXPECT_EQ(said, intransaction ? "database " + dir.path() + kRecovering : "");
        EXPECT_EQ(stored(dir.path(), "unfinished"), "");
        if (!intransaction) {
            EXPECT_EQ(stored(dir.path(), "kept"), "committed");
        }
    }
}

}  // namespace
