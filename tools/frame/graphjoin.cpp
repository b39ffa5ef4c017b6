#include "graphjoin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <sstream>

#include "fatal.h"
#include "frame.h"
#include "missingimage.h"
#include "stringutil.h"

namespace {

// A set record names a raw tile by row * 32 + column, so a grid row can hold at most
// this many tiles before two tiles would share one stored name.
const int max_tiles_per_row = 32;

std::string trimmed(const std::string& s)
{
    const char* blanks = " \t\n\r";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Text from the file as an error line quotes it: trimmed, on one line, at most 40
// characters.
std::string shown(const std::string& text)
{
    std::string t = trimmed(text);
    for (char& c : t)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (t.size() > 40) t = t.substr(0, 40) + "...";
    return t;
}

// The blank-separated words of s.
std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// A whole decimal integer that fits an int, blanks around it allowed.
bool strict_int(const std::string& text, int& out)
{
    std::string t = trimmed(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(t.c_str(), &end, 10);
    if (errno != 0 || end != t.c_str() + t.size()) return false;
    if (v < INT_MIN || v > INT_MAX) return false;
    out = int(v);
    return true;
}

// A whole finite number, blanks around it allowed; no text at all is 0.
bool strict_double(const std::string& text, double& out)
{
    std::string t = trimmed(text);
    if (t.empty()) {
        out = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    double v = strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
    if (errno == ERANGE && std::fabs(v) > 1) return false;
    out = v;
    return true;
}

// A node as the reports name it: "tile <row> <place>" or "set <id>".
std::string node_text(graphjoin::kind k, const graphjoin::nodekey& n)
{
    if (k == graphjoin::grid)
        return "tile " + std::to_string(n.first) + " " + std::to_string(n.second);
    return "set " + std::to_string(n.first);
}

// "level 1" or "levels 1 and 2": the levels named in ascending order.
std::string levels_text(const std::vector<int>& levels)
{
    std::string text = levels.size() == 1 ? "level " : "levels ";
    for (size_t i = 0; i < levels.size(); i++)
        text += (i == 0 ? "" : i + 1 == levels.size() ? " and " : ", ") + std::to_string(levels[i]);
    return text;
}

// The purges of the levels named, from the top down: " iteration-purge -d DB -i 2,
// then iteration-purge -d DB -i 1".
std::string purges_text(const std::string& db, const std::vector<int>& levels)
{
    std::string text;
    for (auto l = levels.rbegin(); l != levels.rend(); ++l)
        text += (l == levels.rbegin() ? " " : ", then ") + std::string("iteration-purge -d ") + db + " -i " +
                std::to_string(*l);
    return text;
}

// The refusal of a join on a level of db that already holds sets, naming the purges
// that let it be built again. The levels built on it (above, ascending) go first, from
// the top down: loading stops at the first level without sets, so one purged below
// them hides them only until it is built again, when they come back built from sets
// that are gone.
void refuse_rebuild(const std::string& db, int level, size_t sets, const std::vector<int>& above)
{
    std::cout << "ERROR level " << level << " of " << db << " already holds " << sets
              << (sets == 1 ? " set" : " sets");
    if (above.empty()) {
        std::cout << ": remove it with iteration-purge -d " << db << " -i " << level
                  << " before building it again\n";
        return;
    }
    std::cout << " and " << levels_text(above) << (above.size() == 1 ? " is" : " are")
              << " built on it: remove them with" << purges_text(db, above) << ", then iteration-purge -d " << db
              << " -i " << level << ", before building it again\n";
}

// The refusal of a join on an empty level of db above which levels still hold sets:
// they were built on the level's sets, purged since, and would come back with its
// new sets, built from sets that are gone.
void refuse_leftovers(const std::string& db, int level, const std::vector<int>& above)
{
    std::cout << "ERROR " << levels_text(above) << " of " << db << (above.size() == 1 ? " was" : " were")
              << " built on sets of level " << level << " that were removed: remove "
              << (above.size() == 1 ? "it" : "them") << " with" << purges_text(db, above) << " before building level "
              << level << " again\n";
}

}  // namespace

graphjoin::graphjoin(kind k, dbimage* raw, dbalnimage* alnsets)
    : kind_(k), raw_(raw), alnsets_(alnsets)
{
}

// Keeps the first problem and its line; the parse goes on to its end so that XML that
// is not well formed is reported as such.
void graphjoin::content_error(const std::string& why)
{
    if (!d_.error.empty()) return;
    d_.error = why;
    d_.errorline = d_.parser ? int(XML_GetCurrentLineNumber(d_.parser)) : 0;
}

// Records a set id the first time it is met.
void graphjoin::addtile(int id)
{
    for (const nodekey& known : d_.places)
        if (known.first == id) return;
    d_.places.emplace_back(id, 0);
}

void XMLCALL graphjoin::xmlstart_handle(void* userdata, const XML_Char* el, const XML_Char** attr)
{
    graphjoin* j = static_cast<graphjoin*>(userdata);
    xmldata* d = &j->d_;
    d->texts.emplace_back();
    d->names.emplace_back(el);
    std::string name(el);
    if (name == "alignment") {
        if (d->in_alignment) j->content_error("an alignment inside an alignment");
        // Every int of the two node names reads -1 until tilea and tileb set them.
        nodekey unset(-1, j->kind_ == grid ? -1 : 0);
        d->current.tilea = unset;
        d->current.tileb = unset;
        d->in_alignment = true;
        d->has_tilea = d->has_tileb = false;
    } else if (name == "transform") {
        // Every transform gives its own x and y: nothing is taken over from the one
        // before.
        bool hasx = false, hasy = false;
        for (int i = 0; attr[i]; i += 2) {
            std::string a(attr[i]);
            if (a != "x" && a != "y") continue;
            int v = 0;
            if (!strict_int(attr[i + 1], v)) {
                j->content_error("transform " + a + "=\"" + shown(attr[i + 1]) +
                                 "\" is not a whole number of pixels that fits an int");
                continue;
            }
            if (a == "x") {
                d->current.x = v;
                hasx = true;
            } else {
                d->current.y = v;
                hasy = true;
            }
        }
        if (!hasx || !hasy) j->content_error(std::string("transform without ") + (hasx ? "y" : "x"));
        if (!d->in_alignment)
            j->content_error("transform outside an alignment");
        else if (!d->has_tilea || !d->has_tileb)
            j->content_error("transform before the alignment's tilea and tileb");
    }
}

void XMLCALL graphjoin::xmldata_handle(void* userdata, const XML_Char* s, int len)
{
    graphjoin* j = static_cast<graphjoin*>(userdata);
    xmldata* d = &j->d_;
    std::string chunk(s, size_t(len));
    // Set ids are trimmed chunk by chunk; grid text is kept as it is.
    if (j->kind_ == sets) stripstr(chunk);
    if (!d->texts.empty()) d->texts.back().append(chunk);
}

// The end of an alignment: it must have named both its nodes.
void graphjoin::endalignment()
{
    if (!d_.has_tilea || !d_.has_tileb) {
        content_error(std::string("alignment without ") + (d_.has_tilea ? "tileb" : "tilea"));
    } else {
        int line = d_.parser ? int(XML_GetCurrentLineNumber(d_.parser)) : 0;
        d_.alignments.push_back(pairline{d_.current.tilea, d_.current.tileb, line});
    }
    d_.in_alignment = false;
}

void XMLCALL graphjoin::xmlend_handle(void* userdata, const XML_Char* el)
{
    graphjoin* j = static_cast<graphjoin*>(userdata);
    xmldata* d = &j->d_;
    std::string name(el);
    std::string text = d->texts.empty() ? std::string() : d->texts.back();
    if (name == "rows" && j->kind_ == grid) {
        if (d->has_rows) {
            j->content_error("more than one rows element");
        } else {
            d->has_rows = true;
            std::vector<std::string> tokens = words(text);
            for (size_t k = 0; k < tokens.size(); k++) {
                int c = 0;
                if (!strict_int(tokens[k], c) || c < 0 || c > max_tiles_per_row) {
                    j->content_error("row " + std::to_string(k) + " holds \"" + shown(tokens[k]) +
                                     "\" tiles, a row can hold 0 to " +
                                     std::to_string(max_tiles_per_row));
                    break;
                }
                for (int p = 0; p < c; p++) d->places.emplace_back(int(k), p);
            }
        }
    } else if (name == "tilea" || name == "tileb") {
        // A grid node is a grid row and a place in it, a set node one set id: exactly
        // that many whole numbers.
        std::vector<std::string> tokens = words(text);
        const size_t want = j->kind_ == grid ? 2 : 1;
        std::vector<int> v;
        for (const std::string& t : tokens) {
            int n = 0;
            if (!strict_int(t, n)) break;
            v.push_back(n);
        }
        if (!d->in_alignment) {
            j->content_error(name + " outside an alignment");
        } else if (tokens.size() != want || v.size() != want) {
            j->content_error(name + " \"" + shown(text) + "\" is not " +
                             (j->kind_ == grid ? "a grid row and a place" : "a set id"));
        } else if ((name == "tilea" && d->has_tilea) || (name == "tileb" && d->has_tileb)) {
            j->content_error("a second " + name + " in one alignment");
        } else {
            nodekey n = j->kind_ == grid ? nodekey(v[0], v[1]) : nodekey(v[0], 0);
            if (name == "tilea") {
                d->current.tilea = n;
                d->has_tilea = true;
            } else {
                d->current.tileb = n;
                d->has_tileb = true;
            }
            if (j->kind_ == sets) j->addtile(v[0]);
        }
    } else if (name == "transform") {
        double score = 0;
        if (!strict_double(text, score))
            j->content_error("transform score \"" + shown(text) + "\" is not a finite number");
        d->current.score = score;
        d->transforms.push_back(d->current);
    } else if (name == "alignment") {
        j->endalignment();
    }
    if (!d->texts.empty()) d->texts.pop_back();
    if (!d->names.empty()) d->names.pop_back();
}

// The pairs of a well-formed file, before any tile exists: every pair once, no node
// paired with itself; on a grid both nodes are places of the rows element and the
// second is the next tile of the first's row (only such translations are used, so
// any other pair is a file the join would misread). Ends the run with status 1 at the
// first problem.
void graphjoin::checkpairs(const std::string& path) const
{
    std::set<nodekey> places(d_.places.begin(), d_.places.end());
    std::map<std::pair<nodekey, nodekey>, int> seen;
    for (const pairline& p : d_.alignments) {
        std::string a = node_text(kind_, p.tilea), b = node_text(kind_, p.tileb);
        std::string why;
        if (p.tilea == p.tileb) {
            why = a + " is paired with itself";
        } else if (kind_ == grid && !places.count(p.tilea)) {
            why = a + " is no place of the rows element";
        } else if (kind_ == grid && !places.count(p.tileb)) {
            why = b + " is no place of the rows element";
        } else if (kind_ == grid &&
                   (p.tileb.first != p.tilea.first || p.tileb.second != p.tilea.second + 1)) {
            why = a + " and " + b + " are not a tile and the next tile of its row";
        } else {
            // A pair is one registration: the same pair again, or the two sets the
            // other way round, leaves no rule for which translation counts.
            auto key = std::make_pair(std::min(p.tilea, p.tileb), std::max(p.tilea, p.tileb));
            auto found = seen.find(key);
            if (found != seen.end())
                why = a + " and " + b + " are paired again (first at line " +
                      std::to_string(found->second) + ")";
            else
                seen[key] = p.line;
        }
        if (!why.empty()) {
            std::cout << "ERROR " << path << " line " << p.line << ": " << why << "\n";
            fatal_exit(1);
        }
    }
}

// The candidates for the edge q -> p: transforms from q to p, in document order; on a
// grid only those that move to the next tile along a row.
std::vector<graphjoin::alntrans> graphjoin::get_edges(const nodekey& q, const nodekey& p) const
{
    std::vector<alntrans> out;
    for (const alntrans& t : d_.transforms) {
        if (t.tilea != q || t.tileb != p) continue;
        if (kind_ == grid && !(std::abs(t.x) <= 9 && t.y > 50)) continue;
        out.push_back(t);
    }
    return out;
}

bool graphjoin::registered(const nodekey& q, const nodekey& p) const
{
    for (const alntrans& t : d_.transforms)
        if (t.tilea == q && t.tileb == p) return true;
    return false;
}

// Mean and spread (population standard deviation) of the candidates' scores.
void graphjoin::calc_avg_sd(const std::vector<alntrans>& c, double& mean, double& sd)
{
    double n = double(c.size());
    double sum = 0;
    for (const alntrans& t : c) sum += t.score;
    mean = sum / n;
    double sq = 0;
    for (const alntrans& t : c) sq += (t.score - mean) * (t.score - mean);
    sd = std::sqrt(sq / n);
}

// Picks the accepted candidate: the best positive score, provided no other candidate
// comes within the margin of it (a quarter spread plus one on a grid, one spread for
// sets). Returns 0 and sets out when one is accepted, -1 otherwise (on a grid after
// saying why).
int graphjoin::get_transform(const std::vector<alntrans>& c, alntrans& out) const
{
    double mean = 0, sd = 0;
    calc_avg_sd(c, mean, sd);
    int best = -1;
    for (size_t i = 0; i < c.size(); i++)
        if (c[i].score > 0 && (best < 0 || c[i].score > c[size_t(best)].score)) best = int(i);
    int j = 0;
    if (best >= 0) {
        double threshold = kind_ == grid ? c[size_t(best)].score - 0.25 * sd - 1
                                         : c[size_t(best)].score - sd;
        for (const alntrans& t : c)
            if (t.score >= threshold) j++;
        if (j == 1) {
            out = c[size_t(best)];
            return 0;
        }
        if (kind_ == grid) std::cout << "got " << j << " candidates\n";
    }
    if (kind_ == grid) std::cout << "ERROR no transforms\n";
    return -1;
}

// Tiles for every node and edges for every ordered pair of nodes with an accepted
// translation. The caller owns the tiles. A grid place whose tile the raw table does
// not hold at all is reported and gets no tile (so no set is made of it and no edge
// reaches it). Returns -1 when a grid place was left out so or a grid pair given
// translations kept none ("ERROR no transforms"), 0 otherwise.
int graphjoin::createconnections(std::vector<tile*>& tiles,
                                 std::vector<alignimage::setconn2>& edges)
{
    tiles.clear();
    edges.clear();
    nodes_.clear();
    int status = 0;
    std::map<int, std::set<int>> rowtiles;  // grid row -> the columns the table holds
    std::map<nodekey, int> index;
    for (const nodekey& place : d_.places) {
        if (kind_ == grid) {
            auto row = rowtiles.find(place.first);
            if (row == rowtiles.end()) {
                std::vector<int> columns;
                raw_->rowtiles(place.first, columns);
                row = rowtiles.emplace(place.first, std::set<int>(columns.begin(), columns.end())).first;
            }
            if (!row->second.count(place.second)) {
                const std::string label = node_text(kind_, place);
                report_missing_image(label, 0, 0);
                std::cout << "ERROR " << label << " is not in the database: no set is made of it\n";
                status = -1;
                continue;
            }
        }
        tile* t = new tile;
        if (kind_ == grid)
            t->init(place.first, place.second, raw_);
        else
            t->init(place.first, alnsets_);
        index[place] = int(tiles.size());
        tiles.push_back(t);
        nodes_.push_back(place);
    }
    for (const nodekey& q : nodes_) {
        for (const nodekey& p : nodes_) {
            std::vector<alntrans> c = get_edges(q, p);
            if (c.empty()) {
                // A grid pair registered with translations, none of which is a step
                // along the row, is as unjoined as one without a reliable translation.
                if (kind_ == grid && registered(q, p)) {
                    std::cout << "ERROR " << node_text(kind_, q) << " and " << node_text(kind_, p)
                              << ": no translation has a row offset from -9 to 9 and a column offset over 50\n";
                    std::cout << "ERROR no transforms\n";
                    status = -1;
                }
                continue;
            }
            alntrans best;
            if (get_transform(c, best) != 0) {
                // On a grid the pair was registered but no translation is reliable: it
                // has been reported, its tiles go to different sets and the run fails.
                if (kind_ == grid) status = -1;
                continue;
            }
            alignimage::setconn2 e;
            e.from = index[q];
            e.to = index[p];
            e.range.xmin = e.range.xmax = best.x;
            e.range.ymin = e.range.ymax = best.y;
            edges.push_back(e);
        }
    }
    return status;
}

// Parses the offsets XML in path. A file that cannot be read, or content the join
// cannot use, ends the run with status 1 after an "ERROR " line; XML that is not well
// formed ends it with status -1 after the parse error on standard error.
void graphjoin::parsefile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        std::cout << "ERROR can not open xml file " << path << "\n";
        fatal_exit(1);
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, xmlstart_handle, xmlend_handle);
    XML_SetCharacterDataHandler(parser, xmldata_handle);
    d_.parser = parser;
    XML_SetUserData(parser, this);
    char buf[1024];
    bool final = false;
    while (!final) {
        in.read(buf, sizeof buf);
        if (in.bad()) {
            std::cout << "ERROR reading xml file " << path << "\n";
            fatal_exit(1);
        }
        final = in.eof();
        if (XML_Parse(parser, buf, int(in.gcount()), final) == XML_STATUS_ERROR) {
            fprintf(stderr, "Parse error at line %d:\n%s\n", int(XML_GetCurrentLineNumber(parser)),
                    XML_ErrorString(XML_GetErrorCode(parser)));
            fatal_exit(-1);
        }
    }
    in.close();
    XML_ParserFree(parser);
    d_.parser = nullptr;
    if (!d_.error.empty()) {
        std::cout << "ERROR " << path << " line " << d_.errorline << ": " << d_.error << "\n";
        fatal_exit(1);
    }
    checkpairs(path);
}

// For sets every id must name an aligned set of level 0, the level the new sets are
// built on (a set of another level would be read back as a member without tiles): any
// other id ends the run with status 1 before any tile exists or anything is written.
int graphjoin::readfile(const std::string& path, std::vector<tile*>& tiles,
                        std::vector<alignimage::setconn2>& edges)
{
    parsefile(path);
    if (kind_ == sets) {
        std::vector<int> level0;
        alnsets_->get_align_sets(0, level0);
        for (const nodekey& node : d_.places) {
            int id = node.first;
            if (alnsets_->checkaid(id) != 1) {
                std::cout << "ERROR " << id << " in " << path << " is not an aligned set\n";
                fatal_exit(1);
            }
            if (std::find(level0.begin(), level0.end(), id) == level0.end()) {
                std::cout << "ERROR " << id << " in " << path << " is not a set of level 0\n";
                fatal_exit(1);
            }
        }
    }
    return createconnections(tiles, edges);
}

std::string graphjoin::nodename(int i) const
{
    return node_text(kind_, nodes_[size_t(i)]);
}

void graphjoin::dotout(const std::vector<tile*>& tiles,
                       const std::vector<alignimage::setconn2>& edges) const
{
    std::cout << "digraph align{\nrankdir=LR\n";
    for (size_t i = 0; i < tiles.size(); i++) {
        std::cout << "N" << i << " [shape=\"box\" label=\"" << nodes_[i].first;
        if (kind_ == grid) std::cout << " " << nodes_[i].second;
        std::cout << "\"];\n";
    }
    for (const auto& e : edges)
        std::cout << "N" << e.from << " -> N" << e.to << " [ label=\"" << e.range.xmin << " "
                  << e.range.ymin << "\"];\n";
    std::cout << "}\n";
}

bool graphjoin::has_start(const std::vector<tile*>& tiles,
                          const std::vector<alignimage::setconn2>& edges)
{
    std::vector<int> indegree(tiles.size(), 0);
    for (const auto& e : edges) indegree[size_t(e.to)]++;
    for (int n : indegree)
        if (n == 0) return true;
    return false;
}

std::vector<int> graphjoin::unreached(const std::vector<tile*>& tiles,
                                      const std::vector<alignimage::setconn2>& edges)
{
    const size_t n = tiles.size();
    std::vector<int> indegree(n, 0);
    std::vector<std::vector<int>> next(n);
    for (const auto& e : edges) {
        if (e.from < 0 || e.to < 0 || size_t(e.from) >= n || size_t(e.to) >= n) continue;
        indegree[size_t(e.to)]++;
        next[size_t(e.from)].push_back(e.to);
    }
    std::vector<char> seen(n, 0);
    std::vector<int> todo;
    for (size_t i = 0; i < n; i++)
        if (indegree[i] == 0) {
            seen[i] = 1;
            todo.push_back(int(i));
        }
    while (!todo.empty()) {
        int i = todo.back();
        todo.pop_back();
        for (int j : next[size_t(i)])
            if (!seen[size_t(j)]) {
                seen[size_t(j)] = 1;
                todo.push_back(j);
            }
    }
    std::vector<int> out;
    for (size_t i = 0; i < n; i++)
        if (!seen[i]) out.push_back(int(i));
    return out;
}

int run_graph_join(int argc, char** argv, graphjoin::kind k)
{
    return run_program(argc, argv, [&]() {
        TCLAP::CmdLine cmd(program_message, ' ', program_version);
        TCLAP::ValueArg<std::string> dbarg(database_option());
        TCLAP::ValueArg<std::string> xmlarg("x", "xml", "intput xml file", true, "", "xml file");
        cmd.add(dbarg);
        cmd.add(xmlarg);
        cmd.parse(argc, argv);

        bdbenv env;
        dbimage images;
        dbalnimage alnimages;
        open_database(env, dbarg.getValue(), {&images, &alnimages}, dbaccess::updating);

        // A level is built once: a second build would add its sets next to the first
        // ones and replace the level's link list, so that the earlier sets lose their
        // links. A level that holds sets is refused before anything is read or written.
        const int level = k == graphjoin::grid ? 0 : 1;
        // Levels above it that hold sets were built on its sets: with the level, they
        // go first; without it (purged from the bottom), they are left from sets
        // that are gone and would come back once the level is built again.
        std::vector<int> built, above;
        alnimages.get_align_sets(level, built);
        alnimages.get_iterations(above);
        above.erase(above.begin(), std::upper_bound(above.begin(), above.end(), level));
        if (!built.empty() || !above.empty()) {
            if (!built.empty())
                refuse_rebuild(dbarg.getValue(), level, built.size(), above);
            else
                refuse_leftovers(dbarg.getValue(), level, above);
            close_database(env, {&alnimages, &images});
            return 1;
        }

        alignimage aln;
        aln.init(&alnimages);
        std::vector<tile*> tiles;
        std::vector<alignimage::setconn2> edges;
        graphjoin join(k, &images, &alnimages);
        // A grid place without its tile, or a grid pair without a reliable translation,
        // is reported and left out: the run goes on with the others and ends with
        // status 1.
        int status = join.readfile(xmlarg.getValue(), tiles, edges) == 0 ? 0 : 1;
        join.dotout(tiles, edges);

        const char* node = k == graphjoin::grid ? "tile" : "set";
        if (tiles.empty()) {
            std::cout << "ERROR no set created: " << xmlarg.getValue() << " names no " << node
                      << "s\n";
            status = 1;
        } else if (!graphjoin::has_start(tiles, edges)) {
            std::cout << "ERROR no set created: every " << node << " of " << xmlarg.getValue()
                      << " has an incoming edge\n";
            status = 1;
        } else if (!graphjoin::unreached(tiles, edges).empty()) {
            // Tiles on a cycle of their own would silently be left out of every set.
            std::cout << "ERROR no set created:";
            const std::vector<int> lost = graphjoin::unreached(tiles, edges);
            for (size_t i = 0; i < lost.size(); i++)
                std::cout << (i ? ", " : " ") << join.nodename(lost[i]);
            std::cout << " of " << xmlarg.getValue()
                      << " lie on a cycle of edges that no " << node
                      << " without an incoming edge reaches\n";
            status = 1;
        } else {
            // A segment left out for a missing image, or a picture that could not be
            // written, is reported by the assembly and makes the run a failed one.
            const int built =
                k == graphjoin::grid ? aln.createsets(tiles, edges) : aln.mergesets(tiles, edges, 1);
            if (built != 0) status = 1;
        }

        for (tile* t : tiles) delete t;
        close_database(env, {&alnimages, &images});
        return status;
    });
}
