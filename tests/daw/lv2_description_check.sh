#!/usr/bin/env bash
# The LV2 bundle as LV2's own tools read it: lv2_validate accepts its Turtle files, lilv
# (lv2info) finds the plug-in under its URI with its latency port, and the description
# publishes every parameter ID of the plug-in as a readable and writable patch property,
# with each discrete parameter's scale points in the parameter's range.
#   lv2_description_check.sh BUNDLE
set -uo pipefail
bundle=${1:?usage: lv2_description_check.sh BUNDLE}
uri="https://www.halvorn.example/plugins/halvorn"
ids=(input pedalAProfile pedalAMix pedalABypass pedalBProfile pedalBMix pedalBBypass
     gateThreshold gateActive tight tone mid shape output cabActive cabChoice cabMix)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in lv2_validate lv2info sordi; do
  command -v "$tool" > /dev/null || { echo "FAIL: $tool is missing (scripts/bootstrap installs it)"; exit 1; }
done
[ -f "$bundle/manifest.ttl" ] || { echo "FAIL: no LV2 bundle at $bundle"; exit 1; }

if report=$(lv2_validate "$bundle"/*.ttl 2>&1); then
  echo "lv2_validate: $(tail -n 1 <<< "$report")"
else
  fail "lv2_validate rejects the bundle:"; echo "$report" | grep -v '^Skipping' | head -n 40
fi

# lilv scans only what LV2_PATH names: the bundle's parent folder, nothing installed.
info=$(LV2_PATH=$(dirname "$(realpath "$bundle")") timeout 60 lv2info "$uri" 2>&1)
grep -q "^[[:space:]]*Name:[[:space:]]*HALVORN$" <<< "$info" || fail "lv2info does not show the plug-in $uri"
grep -q "Has latency:[[:space:]]*yes" <<< "$info" || fail "lv2info shows no latency port"

# The description as triples (sordi expands prefixes), so the checks do not depend on layout.
triples=$(sordi -o ntriples "file://$(realpath "$bundle")/dsp.ttl" 2> /dev/null) || fail "sordi cannot read dsp.ttl"
for id in "${ids[@]}"; do
  property="<$uri:$id>"
  grep -qF "$property <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://lv2plug.in/ns/lv2core#Parameter>" <<< "$triples" \
    || fail "$id is not described as an lv2:Parameter"
  for access in writable readable; do
    grep -qF "<$uri> <http://lv2plug.in/ns/ext/patch#$access> $property" <<< "$triples" \
      || fail "$id is not patch:$access"
  done
done
count=$(grep -cF "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://lv2plug.in/ns/lv2core#Parameter>" <<< "$triples")
[ "$count" -eq "${#ids[@]}" ] || fail "the description has $count parameters, not ${#ids[@]}"

# A profile choice runs 0 to 19 and a host setting one of its scale points sets that value:
# the points must be the integers 0..19, not the steps' normalised positions.
for id in pedalAProfile pedalBProfile; do
  values=$(awk -v id="plug:$id" '$1 == id { inside = 1 } inside && /rdf:value/ { print $2 } inside && / \.$/ { exit }' "$bundle/dsp.ttl" | tr '\n' ' ')
  [ "$values" = "$(seq -s ' ' 0 19) " ] || fail "$id scale points are '$values', expected 0 to 19"
done

if [ "$failures" -eq 0 ]; then
  echo "PASS: LV2 description of $uri valid, ${#ids[@]} parameters published"
fi
exit $((failures > 0))
