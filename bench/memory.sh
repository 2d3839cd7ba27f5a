#!/usr/bin/env bash
# The loader's memory: peak RSS over a 1 GB EVE file, then VmRSS every
# second while the database is stalled by a table lock and a writer keeps
# appending. A mode of bench/run.sh; see there for flags and environment.
#
#   bench/memory.sh [-n LINES] [--rate LINES_PER_S] [--stall SECONDS]
exec "$(dirname "${BASH_SOURCE[0]}")/run.sh" --memory "$@"
