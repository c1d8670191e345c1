/** @type {import('tailwindcss').Config} */
const themed = (name) => `rgb(var(--qv-${name}) / <alpha-value>)`;

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  darkMode: 'class',
  theme: {
    extend: {
      colors: {
        bg: themed('bg'),
        panel: themed('panel'),
        line: themed('line'),
        fg: themed('fg'),
        muted: themed('muted'),
        accent: themed('accent'),
        warn: themed('warn'),
        danger: themed('danger'),
        info: themed('info'),
      },
    },
  },
  plugins: [],
};
