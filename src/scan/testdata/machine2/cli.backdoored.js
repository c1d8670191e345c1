module.exports = process => { /* C260521A */ }
