// The map state file: a map saved and loaded again, the exact text the writer
// produces, and one table of hand-written files (marked nodes, malformed XML, wrong
// counts, unknown elements, node ids and grids that do not fit) loaded in a child
// process, with what each prints and its exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "som.h"
#include "stdout_death.h"
#include "tempdir.h"

namespace {

// Checks the map state format from both sides: what savestate writes and refuses to write, and
// what init accepts and refuses to read. The tests of saving run in this process with stdout
// captured. For loading, node, nodes23 and statefile assemble the XML text, spit puts it on disk
// and load_in_child reads it in a forked process, because a refused file ends the process that
// loads it. What comes back is an outcome, compared to the byte, so a changed message or a changed
// order of messages in the loader fails here.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    // Inserting an empty or unopened file adds no characters and sets failbit on s, so the result
    // is an empty string. Cases that print nothing to stderr depend on this.
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a child opens it.
void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// status is the exit code, or -1 when the child ended by a signal, a value no exit code can take.
struct outcome {
    int status;
    std::string out;
    std::string err;
};

// Loads the file into a map in a child process (fatal paths end the process), then
// runs after on the map there; returns the child's status and output.
outcome load_in_child(const std::string& file, const std::function<void(som&)>& after = {})
{
    tempdir d;
    // Text still buffered at the fork would be copied into the child and written a second time,
    // into the child's out file, where it would break the exact comparison.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(d.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(d.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Redirecting the descriptors rather than the streams catches cout, stdio and direct
        // writes alike, in the order they are flushed.
        dup2(o, 1);
        dup2(e, 2);
        som map;
        map.init(nullptr, file);
        if (after)
            after(map);
        // _exit does not flush, so both buffers have to be emptied by hand or the output of a
        // successful load would be lost.
        std::cout.flush();
        std::fflush(nullptr);
        // Leaves without destructors or exit handlers. A plain return would let the child carry on
        // with the parent's remaining tests.
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // An exit code keeps its low 8 bits, so exit(-1) arrives as 255. Both files are read before d
    // goes out of scope.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(d.file("out")), slurp(d.file("err"))};
}

// A node element as the writer writes it.
std::string node(const std::string& coor, int id, const std::string& values)
{
    // Adds one space after coor. Callers pass a coor that already ends in a space, giving the two
    // spaces the writer produces, as in "0 1  ".
    return "<somnode coor=\"" + coor + " \" id=\"" + std::to_string(id) + "\">\n" + values + "\n</somnode>\n";
}

// The nodes of a 2 x 3 map with two values each (node id holds id + 0.5, 1).
std::string nodes23(const std::vector<int>& ids)
{
    // Coordinates follow from id = 3 * first + second: id 5 becomes "1 2 " with values "5.5 1 ".
    // Ids off the grid are allowed, for the refusal cases: 7 gives "2 1 ", and -1 gives "0 -1 ",
    // as C++ division truncates towards zero.
    std::string s;
    for (int id : ids)
        s += node(std::to_string(id / 3) + " " + std::to_string(id % 3) + " ", id,
                  std::to_string(id) + ".5 1 ");
    return s;
}

// head comes before the nodes because the loader needs sz by the time it reads a node's values;
// tail is the place for exclude and special entries.
std::string statefile(const std::string& head, const std::string& body, const std::string& tail = "")
{
    return "<somstate>\n" + head + "<som>\n" + body + "</som>\n" + tail + "</somstate>\n";
}

const std::string kHead = "<dims>2 3 </dims>\n<sz>2</sz>\n<time>5</time>\n<maxtime>10</maxtime>\n";
// Output of a successful load of any 2 x 3 map. "3 1" are the id steps of the two coordinates and
// 6 is the node count; sz, time and maxtime do not show, so the saved map with sz 3 can share this
// text.
const std::string kLoaded = "3 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 6\n";

TEST(SomState, AMapSavedAndLoadedKeepsItsStateTo16Digits)
{
    tempdir dir;
    som map;
    std::vector<int> dims = {2, 3};
    captured_stdout([&] { map.init(nullptr, 3, dims); });
    // Three hard values to print: one without a finite decimal form, one very small, and one with
    // more digits than are written.
    const double values[3] = {1.0 / 3, 1e-20, 123456.78901234567};
    for (int id = 0; id < 6; id++)
        for (int k = 0; k < 3; k++)
            map.nodetable[id][k] = values[k] * (id + 1);
    EXPECT_EQ(map.savestate(17, 99, dir.file("map.xml")), 0);
    const std::string text = slurp(dir.file("map.xml"));
    // The double nearest to 1e-20 lies slightly below it, so 16 digits give 9.999999999999999e-21.
    const std::string start =
        "<somstate>\n<dims>2 3 </dims>\n<sz>3</sz>\n<time>17</time>\n<maxtime>99</maxtime>\n<som>\n"
        "<somnode coor=\"0 0  \" id=\"0\">\n0.3333333333333333 9.999999999999999e-21 123456.7890123457 \n</somnode>\n"
        "<somnode coor=\"0 1  \" id=\"1\">\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
    const std::string end = "</somnode>\n</som>\n</somstate>\n";
    // Without this guard a shorter text would wrap the unsigned subtraction below and make substr
    // throw.
    ASSERT_GT(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Node 5 holds the values times 6, and 1/3 times 6 prints as 2.
    EXPECT_NE(text.find("<somnode coor=\"1 2  \" id=\"5\">\n2 "), std::string::npos);

    som back;
    const std::string out = captured_stdout([&] { back.init(nullptr, dir.file("map.xml")); });
    EXPECT_EQ(out, kLoaded);
    EXPECT_EQ(back.dims, dims);
    // The steps are not stored in the file; loading derives them from dims.
    EXPECT_EQ(back.dimmult, (std::vector<int>{3, 1}));
    EXPECT_EQ(back.sz, 3);
    EXPECT_EQ(back.time, 17);
    EXPECT_EQ(back.maxtime, 99);
    ASSERT_EQ(back.nodecount, 6);
    for (int id = 0; id < 6; id++) {
        for (int k = 0; k < 3; k++) {
            char digits[64];
            // 16 digits do not identify every double, 17 would be needed. The loaded weight is
            // therefore compared with the printed text read back, not with the original weight.
            std::snprintf(digits, sizeof digits, "%.16g", map.nodetable[id][k]);
            EXPECT_EQ(back.nodetable[id][k], std::strtod(digits, nullptr)) << id << " " << k;
        }
    }
    // Saved again, the same text.
    EXPECT_EQ(back.savestate(17, 99, dir.file("again.xml")), 0);
    EXPECT_EQ(slurp(dir.file("again.xml")), text);
}

TEST(SomState, AFileThatCannotBeWrittenIsReported)
{
    tempdir dir;
    som map;
    std::vector<int> dims = {2};
    captured_stdout([&] { map.init(nullptr, 1, dims); });
    // The directory "missing" is not created, so the file cannot be opened.
    const std::string path = dir.file("missing/map.xml");
    std::string out = captured_stdout([&] { EXPECT_EQ(map.savestate(0, 1, path), -1); });
    EXPECT_EQ(out, "ERROR cannot write map state file " + path + "\n");
}

// A map whose weights are not all numbers is not saved: it could not be loaded again.
TEST(SomState, AMapOfWeightsThatAreNotNumbersIsNotSaved)
{
    tempdir dir;
    som map;
    std::vector<int> dims = {2, 2};
    captured_stdout([&] { map.init(nullptr, 3, dims); });
    const std::string path = dir.file("map.xml");
    // A good save comes first, so that there is a file the refused save could damage.
    captured_stdout([&] { ASSERT_EQ(map.savestate(0, 1, path), 0); });
    const std::string before = slurp(path);
    map.nodetable[2][1] = NAN;
    std::string out = captured_stdout([&] { EXPECT_EQ(map.savestate(0, 1, path), -1); });
    EXPECT_EQ(out, "ERROR node 2 of the map holds a weight that is not a finite number: map state file " + path +
                       " is not written\n");
    // The refusal must leave the earlier file whole, or a failed save would cost the last good
    // map.
    EXPECT_EQ(slurp(path), before);
}

TEST(SomState, HandWrittenFiles)
{
    tempdir dir;
    const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    // What a loaded map says of its marks, and whether saving it keeps them.
    auto marks = [&](som& m) {
        std::vector<int> a = {1, 2}, b = {0, 1}, c = {1, 1};
        std::cout << "marks " << m.checkspecial(a) << " " << m.checkspecial(b) << " " << m.checkspecial(c) << "\n";
        m.savestate(m.time, m.maxtime, dir.file("resaved.xml"));
        std::cout << (slurp(dir.file("resaved.xml")).find("exclude") == std::string::npos ? "dropped\n" : "kept\n");
    };
    // The expected output shows how far a load gets. "3 1" appears once dims is read; a duplicate
    // id stops the reading at that node, while ids that do not fit the grid pass the reader and
    // fail after "finished somstate". For dims 65536 65536 the product is 2^32, beyond a 32-bit
    // int.
    const struct {
        const char* name;
        std::string text;
        // 0 for a loaded map, 1 for well-formed XML whose content is refused, 255 for text that is
        // not well-formed.
        int status;
        std::string out;
        std::string err;
        std::function<void(som&)> after;
    } cases[] = {
        {"plain", statefile(kHead, nodes23(all)), 0, kLoaded, "", {}},
        {"marked nodes",
         statefile(kHead, nodes23(all),
                   "<exclude somid=\"1 2\"></exclude>\n<special somid=\"0 1\"></special>\n"
                   "<special somid=\"1 2\"></special>\n"),
         0,
         "3 1 \nfinished som tag\nexcluding... 1 2\nfinish exclude\nspecial... 0 1\nfinish special\n"
         "special... 1 2\nfinish special\nfinished somstate\ndimentions 2\ninitializing som grid: 6\n"
         "marks -1 1 0\ndropped\n",
         "", marks},
        {"malformed", "<somstate>\n<dims>2 3 </dims>\n<sz>2</time>\n", 255,
         "3 1 \nERROR map state file FILE is not well-formed XML\n", "Parse error at line 3:\nmismatched tag\n", {}},
        {"empty file", "", 255, "ERROR map state file FILE is not well-formed XML\n",
         "Parse error at line 1:\nno element found\n", {}},
        {"too few values",
         statefile(kHead, node("0 0 ", 0, "0.5") + nodes23({1, 2, 3, 4, 5})), 1,
         "3 1 \nvector size not match\n1 : 2\n\"0.5\"\n"
         "ERROR map state file FILE: node 0 holds 1 weights, the map's nodes 2\n",
         "", {}},
        {"values before their count",
         "<somstate>\n<dims>2 3 </dims>\n<som>\n" + nodes23(all) + "</som>\n<sz>2</sz>\n</somstate>\n", 1,
         "3 1 \nvector size not match\n2 : 0\n\"0.5 1\"\n"
         "ERROR map state file FILE: node 0 holds 2 weights, the map's nodes 0\n",
         "", {}},
        {"unknown element", statefile(kHead + "<note>hi</note>\n", nodes23(all)), 1,
         "3 1 \nunexpected end tag\nnote\nERROR map state file FILE: unknown element note\n", "", {}},
        {"a NaN weight", statefile(kHead, nodes23({0, 1}) + node("0 2 ", 2, "nan 1") + nodes23({3, 4, 5})), 1,
         "3 1 \nERROR map state file FILE: node 2 holds a weight that is not a finite number\n", "", {}},
        {"an infinite weight", statefile(kHead, nodes23({0, 1, 2, 3, 4}) + node("1 2 ", 5, "0.5 -inf")), 1,
         "3 1 \nERROR map state file FILE: node 5 holds a weight that is not a finite number\n", "", {}},
        {"duplicate id", statefile(kHead, nodes23({0, 1, 2, 3, 4, 5, 3})), 1, "3 1 \nERROR dup somid: 3\n", "", {}},
        {"id outside the grid", statefile(kHead, nodes23({0, 1, 2, 3, 4, 7})), 1,
         "3 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 6\nERROR som grid vec 1\n", "",
         {}},
        {"negative id", statefile(kHead, nodes23({-1, 1, 2, 3, 4, 5})), 1,
         "3 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 6\nERROR som grid vec 1\n", "",
         {}},
        {"node without id",
         statefile(kHead, nodes23({1, 2, 3, 4, 5}) + "<somnode coor=\"0 0  \">\n0.5 1 \n</somnode>\n"), 1,
         "3 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 6\nERROR som grid vec 1\n", "",
         {}},
        {"missing node", statefile(kHead, nodes23({0, 1, 2, 3, 4})), 1,
         "3 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 5\nERROR som grid vec 1\n", "",
         {}},
        {"more nodes than the grid", statefile(kHead, nodes23({0, 1, 2, 3, 4, 5, 6})), 1,
         "3 1 \nfinished som tag\nfinished somstate\ndimentions 2\ninitializing som grid: 7\nERROR som grid vec 1\n", "",
         {}},
        {"zero dims", statefile("<dims>0 3 </dims>\n<sz>2</sz>\n", nodes23(all)), 1,
         "3 1 \nfinished som tag\nfinished somstate\nERROR map state file FILE: dims must be positive\n", "", {}},
        {"no dims", statefile("<sz>2</sz>\n", nodes23(all)), 1,
         "finished som tag\nfinished somstate\nERROR map state file FILE: no dims\n", "", {}},
        {"dims too large", statefile("<dims>65536 65536 </dims>\n<sz>2</sz>\n", nodes23(all)), 1,
         "65536 1 \nfinished som tag\nfinished somstate\nERROR map state file FILE: dims too large\n", "", {}},
        {"long exclude entry", statefile(kHead, nodes23(all), "<exclude somid=\"1 2 0\"></exclude>\n"), 1,
         "3 1 \nfinished som tag\nexcluding... 1 2 0\nfinish exclude\nfinished somstate\n"
         "ERROR map state file FILE: exclude entry of 3 coordinates for a map of 2 dimensions\n",
         "", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("case" + std::to_string(n++) + ".xml");
        spit(file, c.text);
        outcome got = load_in_child(file, c.after);
        EXPECT_EQ(got.status, c.status);
        std::string out = c.out;
        // FILE stands for the path, known only at run time. One replacement is enough, since no
        // expected output names it twice.
        const auto at = out.find("FILE");
        if (at != std::string::npos)
            out.replace(at, 4, file);
        EXPECT_EQ(got.out, out);
        EXPECT_EQ(got.err, c.err);
    }

    const std::string missing = dir.file("none.xml");
    outcome got = load_in_child(missing);
    // An unreadable file exits with 1, unlike an empty one, which counts as malformed XML and
    // gives 255.
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "ERROR cannot read map state file " + missing + "\n");
}

}  // namespace
