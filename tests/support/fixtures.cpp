/*
 * Composes small run files as text, writes them to a directory, and gives the master built from
 * them in memory, or its failure, as one string that tests can compare. fixtures() builds most of
 * its texts with run(), and write_runs() turns such files into the paths that
 * in_memory_or_failure() takes. Warnings are appended to the master's text, so that comparing two
 * results compares the warnings and their order as well.
 */
#include "support/fixtures.h"

#include "error.h"
#include "keyed_merge.h"
#include "progress.h"
#include "run_bytes.h"
#include "support/runs.h"
#include "table/writer.h"

namespace quenlay::test {

// Rows go in as given, neither quoted nor checked for their number of fields, which lets a fixture
// pass a short row such as "1,1,0,1,1,1". `extra_header` brings its own leading comma, as in
// ",Big".
std::string run(const std::string& extra_header, const std::vector<std::string>& rows) {
  std::string text = run_header + extra_header + "\n";
  for (const std::string& r : rows)
    text += r + "\n";
  return text;
}

// In the second fixture, Late holds 5, 6 and then x: a kind settled on the first two rows is
// integer, and the third makes it text. It alone sets text_after_values.
std::vector<fixture> fixtures() {
  return {
      {"integers, reals and text",
       {{"a.csv", run(",Node,Length", {"0,0,1,1.5,-2,0.25,3,n0,0.1", "1,1,0,2.5,-3,1e-05,4,n1,",
                                       "2,1,1,3,4,5,6,n2,1e300"})},
        {"b.csv", run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2", "2,1,0,3,3,3,3"})}}},
      {"a kind that only a later piece shows",
       {{"a.csv",
         run(",Late,Missing,Flag,Zero", {"0,0,0,1,1,1,1,5,1,true,-0", "1,0,0,1,1,1,1,6,2,false,-0",
                                         "2,0,0,1,1,1,1,x,,TRUE,1.5"})},
        {"b.csv", run("", {"0,0,0,1,1,1,1", "1,0,0,1,1,1,1", "2,0,0,1,1,NA,1"})}},
       true},
      {"-0 among integers with a missing cell",
       {{"a.csv", run(",W", {"0,0,0,1,1,1,1,-0", "1,0,0,1,1,1,1,3", "2,0,0,1,1,1,1,NA"})}}},
      {"booleans with a missing cell in a later piece",
       {{"a.csv", run(",B", {"0,true,true,1,1,1,1,True", "1,false,true,1,1,1,1,false",
                             "2,true,false,1,1,1,1,"})},
        {"b.csv", run("", {"0,true,0,1,1,1,1", "1,true,1,1,1,1,1", "2,false,,1,1,1,1"})}}},
      {"quotes, line breaks and CR LF",
       {{"a.csv", "ID," + stat_columns + ",\"Note, long\"\r\n0,0,0,1,1,1,1,\"two\nlines\"\r\n" +
                      "1,0,0,1,1,1,1,\"say \"\"hi\"\"\"\r\n2,0,0,1,1,1,1,plain\r\n"},
        {"b.csv", run("", {"0,0,0,\"1\",1,1,1", "1,0,0,1,1,1,1", "2,0,0,1,1,1,1"})}}},
      {"large integers and short rows",
       {{"a.csv", run(",Big", {"0,9007199254740993,0,1,1,1,1,9223372036854775807", "1,1,0,1,1,1",
                               "2,1,0,1,1,1,1,-9223372036854775808"})},
        {"b.csv", run("", {"0,1,1,1,1,1,1", "1,1,1,1,1,1,1", "2,1,1,1,1,1,1"})}}},
      {"text statistics, summed and laid out",
       {{"a.csv", run("", {"0,a,b,x,y,z,w", "1,c,,x,y,z,w", "2,e,f,x,y,z,w"})},
        {"b.csv", run("", {"0,A,B,1,1,1,1", "1,C,D,1,1,1,1", "2,E,F,1,1,1,1"})}}},
      {"repeated and empty header names",
       {{"a.csv",
         "ID," + stat_columns + ",x,x,,x.1\n0,0,0,1,1,1,1,a,b,c,d\n1,0,0,1,1,1,1,e,f,g,h\n"}}},
  };
}

// The paths keep the order of `runs`, so the file with the extra columns stays first.
std::vector<std::string> write_runs(const workdir& dir, const files& runs) {
  std::vector<std::string> paths;
  for (const auto& [name, content] : runs) {
    dir.write(name, content);
    paths.push_back(dir.path() + "/" + name);
  }
  return paths;
}

std::string with_warnings(std::string master, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings)
    master += "warning: " + w + "\n";
  return master;
}

std::string in_memory_or_failure(const std::vector<std::string>& paths, std::size_t threads) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::vector<std::string> warnings;
  // An exception that is not an `error` passes through, so it cannot be taken for a diagnostic.
  try {
    // with_warnings takes `warnings` by reference and reads it only in its body, after the master
    // is built, so the order in which the arguments are evaluated does not matter.
    return with_warnings(format_table(master_in_memory(paths, bytes, none, warnings, threads)),
                         warnings);
  } catch (const error& e) {
    // Warnings gathered before the failure are dropped; the text holds the diagnostic alone.
    return std::string("failure: ") + e.what();
  }
}

}  // namespace quenlay::test
