# Renders one manual page: its scdoc source with the section every page
# shares put in at @FORMATS_PROTECT@, through scdoc into roff, compressed as
# Debian installs manual pages (gzip -9n: no name, no time stamp).
#   cmake -DPAGE=x.1.scd -DCOMMON=formats-protect.scd -DOUT=x.1.gz -P render.cmake
file(READ ${PAGE} page)
file(READ ${COMMON} common)
string(REPLACE "@FORMATS_PROTECT@" "${common}" page "${page}")
get_filename_component(name ${OUT} NAME_WE)
set(source ${OUT}.scd)
set(roff ${OUT}.roff)
file(WRITE ${source} "${page}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${source} OUTPUT_FILE ${roff} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${PAGE}")
endif()
execute_process(COMMAND ${GZIP} -9n -c ${roff} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${roff}")
endif()
