# Corrects the Turtle description JUCE 7.0.5 writes into the LV2 bundle, so that it states
# what the plug-in does and passes lv2_validate. Runs after JUCE's own post-build step
# (which rewrites the files on every link); running it twice changes nothing.
#
#   cmake -DBUNDLE=<path to HALVORN.lv2> -P Lv2Description.cmake
#
# What JUCE writes, and why it is changed:
# - Parameters (lv2:Parameter, set with patch:Set) carry lv2:portProperty, which only applies
#   to ports. Dropped.
# - A discrete parameter's scale points carry its normalised value (step / (steps - 1)),
#   while the plug-in reads and writes the parameter in its range (lv2:minimum to
#   lv2:maximum, e.g. 0 to 19 for a profile choice), so a host picking a scale point set
#   the wrong step. Rewritten in the range: minimum + index * (maximum - minimum) / (steps - 1).
# - The plug-in is described with doap properties but not typed as a doap:Project, and its
#   maintainer's homepage and mailbox are empty URIs (they resolve to the file itself).
# - The UI lists ui:noUserResize (a feature) as extension data and opts:interface (extension
#   data) as an optional feature.
# - The default preset's state uses the plug-in's Program property, which nothing defines.
cmake_minimum_required(VERSION 3.22)

if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}")
  message(FATAL_ERROR "Lv2Description.cmake: BUNDLE must name the built .lv2 folder (got '${BUNDLE}')")
endif()

function(read_ttl name out)
  if(NOT EXISTS "${BUNDLE}/${name}")
    message(FATAL_ERROR "Lv2Description.cmake: ${BUNDLE}/${name} is missing")
  endif()
  file(READ "${BUNDLE}/${name}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write_if_changed name old new)
  if(NOT old STREQUAL new)
    file(WRITE "${BUNDLE}/${name}" "${new}")
  endif()
endfunction()

# Every "rdf:value V" of the parameter block `block` rewritten in the range [minimum, maximum]
# by its position among the block's scale points. Only evenly spaced integer steps occur
# (choices and switches); anything else stops the build rather than guess.
function(scale_points_in_range block out)
  string(REGEX MATCH "lv2:minimum (-?[0-9]+) " found "${block}")
  set(minimum "${CMAKE_MATCH_1}")
  string(REGEX MATCH "lv2:maximum (-?[0-9]+)[ \t]" found "${block}")
  set(maximum "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "rdf:value [-0-9.e+]+ " values "${block}")
  list(LENGTH values count)
  if(minimum STREQUAL "" OR maximum STREQUAL "" OR count LESS 2)
    message(FATAL_ERROR "Lv2Description.cmake: a parameter with scale points has no integer range:\n${block}")
  endif()
  math(EXPR span "${maximum} - (${minimum})")
  math(EXPR steps "${count} - 1")
  math(EXPR remainder "${span} % ${steps}")
  if(NOT remainder EQUAL 0)
    message(FATAL_ERROR "Lv2Description.cmake: scale points not on integer steps:\n${block}")
  endif()
  math(EXPR stride "${span} / ${steps}")

  set(result "")
  set(rest "${block}")
  set(index 0)
  while(TRUE)
    string(FIND "${rest}" "rdf:value " at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} head)
    math(EXPR valueStart "${at} + 10")
    string(SUBSTRING "${rest}" ${valueStart} -1 rest)
    string(FIND "${rest}" " " valueEnd)
    string(SUBSTRING "${rest}" ${valueEnd} -1 rest)
    math(EXPR value "${minimum} + ${index} * ${stride}")
    string(APPEND result "${head}rdf:value ${value}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(${out} "${result}${rest}" PARENT_SCOPE)
endfunction()

# dsp.ttl
read_ttl(dsp.ttl dsp)
set(fixed "")
set(rest "${dsp}")
while(TRUE)
  string(FIND "${rest}" "\tlv2:scalePoint " at)
  if(at EQUAL -1)
    break()
  endif()
  # The block runs from its "plug:ID" line to the " .\n\n" after its scale points.
  string(SUBSTRING "${rest}" 0 ${at} head)
  string(FIND "${head}" "\nplug:" blockStart REVERSE)
  string(SUBSTRING "${rest}" ${at} -1 tail)
  string(FIND "${tail}" " .\n\n" blockEnd)
  math(EXPR blockEnd "${blockEnd} + ${at}")
  if(blockStart EQUAL -1 OR blockEnd LESS at)
    message(FATAL_ERROR "Lv2Description.cmake: cannot find the parameter around a scale point in dsp.ttl")
  endif()
  math(EXPR blockLength "${blockEnd} - ${blockStart}")
  string(SUBSTRING "${rest}" 0 ${blockStart} before)
  string(SUBSTRING "${rest}" ${blockStart} ${blockLength} block)
  string(SUBSTRING "${rest}" ${blockEnd} -1 rest)
  scale_points_in_range("${block}" block)
  string(APPEND fixed "${before}${block}")
endwhile()
string(APPEND fixed "${rest}")
string(REGEX REPLACE "\n\tlv2:portProperty lv2:enumeration[^;\n]*;\n" "\n" fixed "${fixed}")
string(REPLACE "\ta lv2:Plugin ;\n" "\ta lv2:Plugin , doap:Project ;\n" fixed "${fixed}")
string(REPLACE "\t\tfoaf:homepage <> ;\n" "" fixed "${fixed}")
string(REPLACE "\t\tfoaf:mbox <> ;\n" "" fixed "${fixed}")
write_if_changed(dsp.ttl "${dsp}" "${fixed}")

# ui.ttl
read_ttl(ui.ttl ui)
set(fixed "${ui}")
string(FIND "${fixed}" "\tlv2:optionalFeature\n\t\tui:noUserResize ," done)
if(done EQUAL -1)
  string(REPLACE "\t\tui:noUserResize ,\n" "" fixed "${fixed}")
  string(REPLACE "\tlv2:optionalFeature\n\t\tui:resize ,\n\t\topts:interface ,\n"
                 "\tlv2:optionalFeature\n\t\tui:noUserResize ,\n\t\tui:resize ,\n" fixed "${fixed}")
endif()
write_if_changed(ui.ttl "${ui}" "${fixed}")

# manifest.ttl: the Program property, defined once.
read_ttl(manifest.ttl manifest)
string(REGEX MATCH "<([^<>]+):Program>" found "${manifest}")
set(fixed "${manifest}")
if(found)
  set(programProperty "<${CMAKE_MATCH_1}:Program>")
  string(FIND "${manifest}" "${programProperty}\n\ta rdf:Property" defined)
  if(defined EQUAL -1)
    string(PREPEND fixed "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n")
    string(APPEND fixed "${programProperty}\n\ta rdf:Property ;\n\trdfs:label \"Program\" ;\n"
                        "\trdfs:comment \"Index of the plug-in's program a preset selects.\" ;\n"
                        "\trdfs:range xsd:int .\n\n")
  endif()
endif()
write_if_changed(manifest.ttl "${manifest}" "${fixed}")

# What was corrected must be gone, or JUCE's output changed under this script.
read_ttl(dsp.ttl dsp)
read_ttl(ui.ttl ui)
string(FIND "${dsp}" "\tlv2:portProperty lv2:enumeration" leftover)
string(FIND "${ui}" "\t\topts:interface ,\n\t\topts:options" leftoverUi)
if(NOT leftover EQUAL -1 OR NOT leftoverUi EQUAL -1)
  message(FATAL_ERROR "Lv2Description.cmake: JUCE's LV2 description has a form this script does not know")
endif()
