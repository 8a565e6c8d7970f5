// Embeds one file into the program: writes a C++ source whose function (--function, in namespace
// --namespace) returns the file's bytes (--in) as a std::string_view.
//
//   node embed-file.mjs --in page_script.js --out page_script.cpp --namespace zorv::ui::gtk --function PageScript

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { arrayView, byteArray, parseArgs } from "./embed.mjs";

const args = parseArgs("embed-file.mjs --in FILE --out FILE.cpp --namespace NS --function NAME");
if (!args.in || !args.namespace || !args.function) throw new Error("embed-file.mjs needs --in, --namespace and --function");
const bytes = readFileSync(args.in);
// Always written: the build runs this only when its inputs changed, and the output must be newer.
mkdirSync(dirname(args.out), { recursive: true });
writeFileSync(args.out, `// Made by scripts/embed-file.mjs from ${args.in.split("/").pop()}; not to be edited.
#include <string_view>

namespace ${args.namespace} {
namespace {
${byteArray(0, bytes)}
}  // namespace

std::string_view ${args.function}() { return ${arrayView(0, bytes.length)}; }

}  // namespace ${args.namespace}
`);
