// The map state file: the saved state of a self-organising map, XML-shaped text of
// 8-bit characters, lines ending in a single newline, no XML declaration:
//
//     <somstate>
//     <dims>6 6 6 </dims>                     grid size per dimension, each + blank
//     <sz>38</sz>                             values a node
//     <time>0</time>                          training updates made
//     <maxtime>60000000</maxtime>             update count ending the schedule
//     <som>
//     <somnode coor="0 0 0  " id="0">         per node, ids ascending: coordinates
//     w0 w1 ... w37                           each + blank, one more blank; weights
//     </somnode>                              %.16g, each + blank
//     ...
//     </som>
//     </somstate>
//
// The reader also takes elements the writer never writes, which mark nodes for the
// object tally and are lost when a map is saved again:
//
//     <exclude somid="1 2 3"></exclude>       node never kept
//     <special somid="1 2 3"></special>       node kept (unless also excluded)
//
// Integers are decimal. sz must come before the first node.

#include <expat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fatal.h"
#include "replacefile.h"
#include "som.h"
#include "stringutil.h"

namespace {

const int kBlock = 1024;

// The parse state shared by the callbacks.
struct somxmldata {
    std::string file;                // for the error lines
    std::vector<std::string> text;   // character data of each open element
    std::vector<std::string> names;  // open elements
    std::vector<int> coords;
    int id = -1;
    long long sz = 0;
    long long time = 0;
    long long maxtime = 0;
    std::vector<long long> dimmult;
    std::vector<int> dims;
    std::vector<std::vector<int>> excludes;
    std::vector<std::vector<int>> specials;
    std::map<int, nodeweights>* nodes = nullptr;
};

[[noreturn]] void refuse(const std::string& file, const std::string& why)
{
    std::cout << "ERROR map state file " << file << ": " << why << "\n";
    fatal_exit(1);
}

long long integer(const std::string& s)
{
    return std::strtoll(s.c_str(), nullptr, 10);
}

void XMLCALL somxmlstart_handle(void* data, const XML_Char* name, const XML_Char** atts)
{
    somxmldata* d = static_cast<somxmldata*>(data);
    d->text.emplace_back();
    d->names.emplace_back(name);
    const std::string el(name);
    if (el == "somnode") {
        d->id = -1;  // a node without an id is no node of the grid
        d->coords.clear();
        for (int i = 0; atts[i] != nullptr; i += 2) {
            const std::string att(atts[i]);
            if (att == "coor") {
                converttoint(atts[i + 1], d->coords);
            } else if (att == "id") {
                const long long v = integer(atts[i + 1]);
                d->id = v >= INT_MIN && v <= INT_MAX ? int(v) : -1;
            }
        }
    } else if (el == "exclude" || el == "special") {
        const bool exclude = el == "exclude";
        for (int i = 0; atts[i] != nullptr; i += 2) {
            if (std::string(atts[i]) != "somid")
                continue;
            std::cout << (exclude ? "excluding... " : "special... ") << atts[i + 1] << "\n";
            std::vector<int> c;
            converttoint(atts[i + 1], c);
            (exclude ? d->excludes : d->specials).push_back(c);
        }
    }
}

void XMLCALL somxmldata_handle(void* data, const XML_Char* s, int len)
{
    somxmldata* d = static_cast<somxmldata*>(data);
    if (!d->text.empty())
        d->text.back().append(s, size_t(len));
}

void XMLCALL somxmlend_handle(void* data, const XML_Char* name)
{
    somxmldata* d = static_cast<somxmldata*>(data);
    const std::string el(name);
    std::string& top = d->text.back();
    if (el == "dims") {
        converttoint(top, d->dims);
        // Place values in 64 bits: the sizes are checked once the file is read.
        d->dimmult.assign(d->dims.size(), 1);
        for (int j = int(d->dims.size()) - 2; j >= 0; j--) {
            const long long next = d->dimmult[j + 1] * d->dims[j + 1];
            d->dimmult[j] = next > -INT_MAX && next < INT_MAX ? next : INT_MAX;
        }
        for (long long v : d->dimmult)
            std::cout << v << " ";
        std::cout << "\n";
    } else if (el == "sz") {
        d->sz = integer(top);
    } else if (el == "time") {
        d->time = integer(top);
    } else if (el == "maxtime") {
        d->maxtime = integer(top);
    } else if (el == "somnode") {
        if (d->nodes->count(d->id)) {
            std::cout << "ERROR dup somid: " << d->id << "\n";
            fatal_exit(1);
        }
        std::string values = top;
        stripstr(values);
        std::vector<double> w;
        converttodouble(values, w);
        if ((long long)w.size() != d->sz) {
            std::cout << "vector size not match\n" << w.size() << " : " << d->sz << "\n"
                      << "\"" << values << "\"\n";
            refuse(d->file, "node " + std::to_string(d->id) + " holds " + std::to_string(w.size()) +
                                " weights, the map's nodes " + std::to_string(d->sz));
        }
        // A map that is not numbers trains and classifies into nonsense and would be
        // saved again as such.
        for (double x : w)
            if (!std::isfinite(x))
                refuse(d->file, "node " + std::to_string(d->id) + " holds a weight that is not a finite number");
        nodeweights node = som::newweights(int(w.size()));
        for (size_t k = 0; k < w.size(); k++)
            node[k] = w[k];
        (*d->nodes)[d->id] = std::move(node);
    } else if (el == "som") {
        std::cout << "finished som tag\n";
    } else if (el == "somstate") {
        std::cout << "finished somstate\n";
    } else if (el == "exclude") {
        std::cout << "finish exclude\n";
    } else if (el == "special") {
        std::cout << "finish special\n";
    } else {
        std::cout << "unexpected end tag\n" << el << "\n";
        refuse(d->file, "unknown element " + el);
    }
    d->text.pop_back();
    d->names.pop_back();
}

}  // namespace

int som::init(dbtmpfeature* db, std::string file)
{
    clear();
    excludes.clear();
    specials.clear();
    featuredb = db;

    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        std::cout << "ERROR cannot read map state file " << file << "\n";
        fatal_exit(1);
    }
    somxmldata state;
    state.file = file;
    state.nodes = &nodes;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, somxmlstart_handle, somxmlend_handle);
    XML_SetCharacterDataHandler(parser, somxmldata_handle);
    char buf[kBlock];
    for (;;) {
        const size_t len = std::fread(buf, 1, sizeof buf, f);
        if (std::ferror(f)) {
            std::cout << "ERROR cannot read map state file " << file << "\n";
            fatal_exit(1);
        }
        const int done = std::feof(f) ? 1 : 0;
        if (XML_Parse(parser, buf, int(len), done) == XML_STATUS_ERROR) {
            std::fprintf(stderr, "Parse error at line %d:\n%s\n", int(XML_GetCurrentLineNumber(parser)),
                         XML_ErrorString(XML_GetErrorCode(parser)));
            std::cout << "ERROR map state file " << file << " is not well-formed XML\n";
            fatal_exit(-1);
        }
        if (done)
            break;
    }
    std::fclose(f);
    XML_ParserFree(parser);

    // What the rest of the map relies on: a grid of positive sizes whose node ids
    // fit an int, vectors of at least one value whose records fit an int, counters
    // in the int range, marks of no more coordinates than the grid has.
    if (state.dims.empty())
        refuse(file, "no dims");
    long long product = 1;
    for (int v : state.dims) {
        if (v < 1)
            refuse(file, "dims must be positive");
        product *= v;
        if (product > INT_MAX)
            refuse(file, "dims too large");
    }
    if (state.sz < 1 || state.sz > INT_MAX / 8)
        refuse(file, "sz " + std::to_string(state.sz) + " out of range");
    if (state.time < INT_MIN || state.time > INT_MAX || state.maxtime < INT_MIN || state.maxtime > INT_MAX)
        refuse(file, "time out of range");
    for (const auto* marks : {&state.excludes, &state.specials})
        for (const auto& m : *marks)
            if (m.size() > state.dims.size())
                refuse(file, std::string(marks == &state.excludes ? "exclude" : "special") + " entry of " +
                                 std::to_string(m.size()) + " coordinates for a map of " +
                                 std::to_string(state.dims.size()) + " dimensions");

    sz = int(state.sz);
    time = int(state.time);
    maxtime = int(state.maxtime);
    dims = state.dims;
    computedimmult();
    excludes = state.excludes;
    specials = state.specials;
    ndims = int(dims.size());
    std::cout << "dimentions " << ndims << "\n";
    return initsomgridvec();
}

int som::savestate(int t, int mt, std::string file)
{
    // A map that is not numbers could not be loaded again.
    for (const auto& [id, w] : nodes) {
        for (int k = 0; k < sz; k++) {
            if (!std::isfinite(w[k])) {
                std::cout << "ERROR node " << id << " of the map holds a weight that is not a finite number: "
                          << "map state file " << file << " is not written\n";
                return -1;
            }
        }
    }
    // Written beside the file and moved over it once complete, so that a failed save
    // (a full disk, a kill) leaves the earlier state as it was: a training run may
    // resume from and save to one file.
    replacefile target(file);
    std::ofstream out(target.partial(), std::ios::out | std::ios::trunc);
    if (!out) {
        std::cout << "ERROR cannot write map state file " << file << "\n";
        return -1;
    }
    out << "<somstate>\n<dims>";
    for (int v : dims)
        out << v << " ";
    out << "</dims>\n";
    out << "<sz>" << sz << "</sz>\n";
    out << "<time>" << t << "</time>\n";
    out << "<maxtime>" << mt << "</maxtime>\n";
    xmlout(out);
    out << "</somstate>\n";
    out.close();
    if (out.fail()) {
        std::cout << "ERROR cannot write map state file " << file
                  << " completely: the earlier file is left as it was\n";
        return -1;
    }
    if (target.commit() != 0) {
        std::cout << "ERROR " << target.error() << "\n";
        return -1;
    }
    return 0;
}

int som::xmlout(std::ofstream& out)
{
    out << "<som>\n";
    std::vector<int> c(ndims);
    for (const auto& [id, w] : nodes) {
        if (ndims > 0)
            decode(id, c.data());
        out << "<somnode coor=\"";
        for (int v : c)
            out << v << " ";
        out << " \" id=\"" << id << "\">\n";
        out.precision(16);
        for (int k = 0; k < sz; k++)
            out << w[k] << " ";
        out << "\n";
        out.precision(6);
        out << "</somnode>\n";
    }
    out << "</som>\n";
    return 0;
}
