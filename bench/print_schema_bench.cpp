// Reading a printer's PrintCapabilities: how fast the reader turns a driver-sized document
// (about 300 KB, as real drivers return) into the model, next to a bare expat pass over the
// same text that builds nothing, so the cost of the model shows as a ratio.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quireline_ext/ticket/document/reader.h"
#include "quireline_ext/ticket/document/writer.h"
#include "quireline_ext/ticket/printer_capabilities.h"

namespace {

std::string fixture() {
  std::ifstream in(std::string(LUMAQUILL_SOURCE_DIR) + "/tests/fixtures/print_schema/driver_capabilities.xml");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The driver fixture grown to `target` bytes with more vendor features of the usual shape:
// a selection type, a display name and options carrying scored properties and display names.
std::string largeCapabilities(std::size_t target) {
  std::string base = fixture();
  const std::size_t end = base.rfind("</psf:PrintCapabilities>");
  std::string head = base.substr(0, end);
  std::string extra;
  for (int f = 0; head.size() + extra.size() < target; ++f) {
    const std::string id = std::to_string(f);
    extra += "  <psf:Feature name=\"ns0000:VendorFeature" + id + "\">\n"
             "    <psf:Property name=\"psf:SelectionType\">\n"
             "      <psf:Value xsi:type=\"xsd:QName\">psk:PickOne</psf:Value>\n"
             "    </psf:Property>\n"
             "    <psf:Property name=\"psk:DisplayName\">\n"
             "      <psf:Value xsi:type=\"xsd:string\">Vendor setting " + id + "</psf:Value>\n"
             "    </psf:Property>\n";
    for (int o = 0; o < 6; ++o) {
      const std::string option = std::to_string(o);
      extra += "    <psf:Option name=\"ns0000:Choice" + option + "\" constrained=\"psk:None\">\n"
               "      <psf:ScoredProperty name=\"ns0000:Level\">\n"
               "        <psf:Value xsi:type=\"xsd:integer\">" + std::to_string(o * 100 + f) + "</psf:Value>\n"
               "      </psf:ScoredProperty>\n"
               "      <psf:Property name=\"psk:DisplayName\">\n"
               "        <psf:Value xsi:type=\"xsd:string\">Choice " + option + "</psf:Value>\n"
               "      </psf:Property>\n"
               "    </psf:Option>\n";
    }
    extra += "  </psf:Feature>\n";
  }
  return head + extra + "</psf:PrintCapabilities>\n";
}

const std::string& document() {
  static const std::string text = largeCapabilities(300 * 1024);
  return text;
}

void BM_ReadPrintSchema(benchmark::State& state) {
  const std::string& xml = document();
  for (auto _ : state) {
    quireline::PrintSchemaReadResult result = quireline::readPrintSchema(xml);
    if (!result.ok()) state.SkipWithError(result.error().describe().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
  state.counters["document_bytes"] = static_cast<double>(xml.size());
}
BENCHMARK(BM_ReadPrintSchema)->Unit(benchmark::kMicrosecond);

// The floor: expat with namespace processing and empty handlers.
void BM_ExpatOnly(benchmark::State& state) {
  const std::string& xml = document();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
    XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok) state.SkipWithError("expat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ExpatOnly)->Unit(benchmark::kMicrosecond);

// What a capabilities request costs once the document is cached.
void BM_ToPrinterCapabilities(benchmark::State& state) {
  const quireline::PrintSchemaDocument doc = quireline::readPrintSchema(fixture()).toResult().value();
  for (auto _ : state) benchmark::DoNotOptimize(quireline::toJsonText(quireline::toPrinterCapabilities(doc)));
}
BENCHMARK(BM_ToPrinterCapabilities)->Unit(benchmark::kMicrosecond);

}  // namespace
