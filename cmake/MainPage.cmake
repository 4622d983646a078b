# cmake -DREADME=README.md -DOUT=mainpage.md -P MainPage.cmake
# The API reference's main page: the README's introduction and its sections
# about the library, so that both say the same.
set(sections "Embedding the library" "Examples" "Events" "Engine and threads" "Installing")

file(STRINGS ${README} lines ENCODING UTF-8)
set(out "")
set(keep TRUE)  # the title and the introduction, up to the first section
set(fence FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^```")
    if(fence)
      set(fence FALSE)
    else()
      set(fence TRUE)
    endif()
  elseif(NOT fence AND line MATCHES "^## (.*)$")
    list(FIND sections "${CMAKE_MATCH_1}" i)
    if(i EQUAL -1)
      set(keep FALSE)
    else()
      set(keep TRUE)
    endif()
  endif()
  if(keep)
    # Links to the pages in docs/ become references to those pages; links to
    # other Markdown files of the repository, which are not in the
    # reference, become plain text.
    string(REGEX REPLACE "\\]\\(docs/([a-z_-]+)\\.md\\)" "](@ref \\1)" line "${line}")
    string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\.md\\)" "\\1" line "${line}")
    string(APPEND out "${line}\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
