"""``python -m korvane``: the command line (see ``korvane.cli``)."""

from korvane.cli import main

raise SystemExit(main())
