"""``python -m korvane``: the command line (see ``korvane.cli``)."""

from korvane.cli import main

# Only when run: tools that import every submodule (stubtest, say) must not start a command.
if __name__ == "__main__":
    raise SystemExit(main())
